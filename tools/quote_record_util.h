// `vexa quote record`: logs in to a quote server, subscribes, and writes every frame it receives,
// exactly as received and with its arrival time, to a recording (quotesim/Recording.h).
#pragma once
#include <csignal>
#include <string>
#include <vector>

#include "quote_util.h"

namespace vexa::tool {

struct RecordOptions {
  QuoteRoute route;
  std::string instruments;  // the list as given (ids separated as the quote client separates them)
  std::string out;          // the recording's path
  int seconds = 5;          // 0: no time limit
  long frames = 0;          // 0: no frame limit
};

// Splits an instrument list as the quote client does: ids are runs of digits, letters, space,
// '*', '&' and '/' (at most 32 characters each), any other characters separate them, and a '^'
// ends the list.
std::vector<std::string> SplitInstruments(const std::string& list);

// Records until the time or frame limit, until *stop is set (by a signal), or until the server
// stays away (six failed logins in a row). Reconnects in between, resuming after the last serial
// number received. Progress and problems go to stderr. Returns the exit status: 0 when the
// recording ended by a limit or a signal, 1 when it could not start or lost the server for good.
int RecordQuotes(const RecordOptions& options, const volatile std::sig_atomic_t* stop);

}  // namespace vexa::tool
