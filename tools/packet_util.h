// Helpers shared by the packet, queue and service commands of the `vexa` tool.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "json_util.h"

#include "packetop.h"
#include "vexaserve.h"

namespace vexa::tool {

using vexa::serve::Handle;

// Splits one CSV line; quoted cells may hold commas and doubled quotes. False when a quoted
// cell is not closed on the line.
bool CsvCells(const std::string& line, std::vector<std::string>* cells);
// Adds a result set named table from a CSV file (first line: column names). 0, else an exit
// code, the file, the line and the reason told on stderr as "vexa: <cmd>: ...".
int AddCsv(const char* cmd, void* h, const std::string& path, const std::string& table);

// What is wrong with a packet (header and body) as read from a file, "" when nothing: the
// header's form (vexa::serve::HeaderFormatProblem), its length field against the body present,
// and, when its parity field is not 0, the parity. *note tells what could not be checked (a
// whole packet whose body is longer than its length field can count).
std::string PacketProblem(const std::string& packet, std::string* note);
// One whole packet from the pieces of one (two or more): the first piece's header with piece
// number 0 and the last piece's end mark, the bodies joined; its length field holds the body's
// length when that fits, and keeps the first piece's otherwise; a parity that is not 0 is
// made again for the joined packet.
std::string WholePacket(const std::string& firstHead, int lastEop, const std::string& body);

void PrintHeader(const VEXAPacketHeadCooked& c, size_t pieces);
// The header for --json: {"version", "type", "type_extend", "connection", "piece", "eop",
// "original_node", "send_node", "dest_node", "adapter", "user", "serial", "service", "length",
// "return_code", "parity"} (the password is left out).
Json HeaderJson(const VEXAPacketHeadCooked& c);
// The fields of the handle's comm area (name, value, decoded), without result-set internals.
std::vector<std::pair<std::string, std::string>> ReadFields(void* h);
// Every result set of the handle, whole (cells up to 24000 bytes).
std::vector<TableData> ReadTables(void* h);
// The fields, values cut to 60 characters and escaped.
void PrintFields(void* h);
// Every result set of the handle, the first 20 rows of each as a table.
void PrintTables(void* h);

}  // namespace vexa::tool
