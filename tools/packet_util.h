// Helpers shared by the packet, queue and service commands of the `vexa` tool.
#pragma once

#include <string>
#include <vector>

#include "packetop.h"

namespace vexa::tool {

// A packet handle that is released with its scope.
struct Handle {
  void* h = nullptr;
  Handle() { VEXAOP_Init(&h); }
  ~Handle() { VEXAOP_Exit(h); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

bool ReadFile(const std::string& path, std::string* out);
bool WriteFile(const std::string& path, const char* data, size_t n);
// Splits one CSV line; quoted cells may hold commas and doubled quotes.
std::vector<std::string> CsvCells(const std::string& line);
// Adds a result set named table from a CSV file (first line: column names). 0, else an exit code.
int AddCsv(void* h, const std::string& path, const std::string& table);
void PrintHeader(const VEXAPacketHeadCooked& c, size_t pieces);
// The fields of the handle's comm area, without result-set internals.
void PrintFields(void* h);
// Every result set of the handle, the first 20 rows of each as a table.
void PrintTables(void* h);

}  // namespace vexa::tool
