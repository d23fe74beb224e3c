// `vexa quote dump` and `vexa quote report`: a recording (quotesim/Recording.h) shown frame by
// frame, or summed up with a chart.
#pragma once
#include <string>

namespace vexa::tool {

// Prints every record: time, function code, compression, lengths and, for quote pushes, each
// item with its instrument, the fields its masks select, its depth and the best levels (all
// levels with `levels`). Returns 0, or 1 (with the reason on stderr) for a file that cannot be
// read or is damaged; a file cut short is shown up to its last whole record and returns 0.
int DumpRecording(const std::string& path, bool levels);

struct ReportOptions {
  int gapMs = 1000;     // silences longer than this are listed
  std::string svgPath;  // when set, the rate chart is written there
};
// Prints frames and items per second over time, gaps, reconnects, the largest frames and the
// compression ratio; writes the SVG chart when asked. Returns 0 or 1 as DumpRecording does.
int ReportRecording(const std::string& path, const ReportOptions& options);

}  // namespace vexa::tool
