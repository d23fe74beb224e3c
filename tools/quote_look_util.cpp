/*
 * Reads a quote recording through RecordingReader and either prints each record in turn
 * (DumpRecording) or folds the records into a Summary and prints a report, with an optional SVG
 * chart (ReportRecording). Both drive Walk, which hands the header and then each record to
 * callbacks and reports how the data ended. Finish turns that ending into the closing line and the
 * exit status. Frame records go through Inspect, which reads the wire header and expands the body
 * when there is one. Count fills the Summary one record at a time, and PrintReport and WriteSvg
 * only read the finished Summary.
 */
#include "quote_look_util.h"

#include "file_util.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "QuoteWire.h"
#include "quote_util.h"
#include "quotesim/QuoteSim.h"
#include "quotesim/Recording.h"

namespace vexa::tool {
namespace {

using quotesim::Record;
using quotesim::RecordingHeader;
using quotesim::RecordingReader;
using quotesim::RecordKind;

// A frame of a recording: its header fields and, when it could be expanded, its plain body.
struct FrameInfo {
  uint8_t compression = 0;
  bool big = true;
  // The function code, the length field and the expanded length, copied from the wire header as
  // they stand.
  int32_t code = 0, total = 0, expanded = 0;
  // Set only when a body was present and DecodeFrame returned kOk; body is empty otherwise.
  bool decoded = false;
  std::string body;
  size_t wire = 0;  // bytes on the wire
  // When the body expanded, this is the header plus the plain body; otherwise it is the wire size.
  // A frame that would not expand therefore adds equal amounts to both sides of the compression
  // ratio.
  size_t Plain() const { return decoded ? quotesim::kHeadSize + body.size() : wire; }
};

FrameInfo Inspect(const std::string& wire) {
  FrameInfo f;
  f.wire = wire.size();
  const luvo::wire::FrameHead head = luvo::wire::ReadHead(wire.data());
  f.compression = head.compression;
  f.big = head.big();
  f.code = head.code;
  f.total = head.total;
  f.expanded = head.expand;
  quotesim::Frame plain;
  size_t used = 0;
  // Expansion is tried only when the length field says a body follows the header; a header-only
  // frame keeps decoded false and an empty body.
  if (f.total > quotesim::kHeadSize &&
      quotesim::DecodeFrame(wire.data(), wire.size(), &plain, &used) == quotesim::Decode::kOk) {
    f.decoded = true;
    f.body = std::move(plain.body);
  }
  return f;
}

// Code 0 is plain, 2 is LZMA and every other value is reported as zlib. Summary::packed uses the
// same mapping for its index.
const char* PackingName(uint8_t c) { return c == 0 ? "plain" : c == 2 ? "LZMA" : "zlib"; }

std::string CodeText(int32_t code) {
  char buf[64];
  // Codes above 0xffff print in hex, for example 70000 as "0x11170"; smaller and negative codes
  // print in decimal. The function name is appended when FunctionName knows the code.
  if (code > 0xffff)
    std::snprintf(buf, sizeof buf, "0x%" PRIx32, uint32_t(code));
  else
    std::snprintf(buf, sizeof buf, "%" PRId32, code);
  const char* name = quotesim::FunctionName(code);
  return name ? std::string(buf) + " " + name : std::string(buf);
}

// Formats with four decimals, then trims trailing zeros and a bare dot: 2.5 becomes "2.5000" and
// then "2.5", and 3 becomes "3".
std::string Num(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", v);
  std::string s = buf;
  if (s.find('.') != std::string::npos) {
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

std::string Secs(uint64_t us) {
  char buf[32];
  // Microseconds shown as seconds with six decimals: 1500000 gives "1.500000".
  std::snprintf(buf, sizeof buf, "%.6f", double(us) / 1e6);
  return buf;
}

std::string StartText(int64_t us) {
  // The whole seconds go to gmtime_r and the remaining microseconds become the six-digit fraction.
  std::time_t secs = std::time_t(us / 1000000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06d UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, int(us % 1000000));
  return buf;
}

// A body that is one NUL-terminated text (a status or login reply), shown as text; anything
// else as its length and first bytes in hex.
std::string BodyText(const std::string& body) {
  size_t nul = body.find('\0');
  std::string text = body.substr(0, nul);
  // The body counts as text only when the part before the first NUL is non-empty and that NUL is
  // either absent or the last byte. For example, "ok\0" shows as text, while "ok\0x" shows as
  // "body 4 bytes: 6f 6b 00 78".
  bool isText = !text.empty() && (nul == std::string::npos || nul + 1 == body.size());
  // A control byte other than tab makes the body hex; bytes from 0x80 up pass, because c is
  // unsigned.
  for (unsigned char c : text) isText = isText && (c >= 0x20 || c == '\t');
  if (isText) return "text \"" + ForTerminal(text) + "\"";
  std::string out = "body " + std::to_string(body.size()) + " bytes";
  char hex[8];
  // Only the first 16 bytes are shown in hex, and " ..." marks a longer body.
  for (size_t i = 0; i < body.size() && i < 16; ++i) {
    std::snprintf(hex, sizeof hex, "%s%02x", i ? " " : ": ", uint8_t(body[i]));
    out += hex;
  }
  return out + (body.size() > 16 ? " ..." : "");
}

// The fields an item's masks select, as name=value in wire order.
std::string ItemFields(const quotesim::PushItem& it) {
  const quotesim::Quote& q = it.quote;
  std::string out;
  auto add = [&](const char* name, const std::string& v) { out += std::string(" ") + name + "=" + v; };
  // Each tested bit adds its fields in the order of the checks below. Bits that are not tested,
  // such as 0x80 of either mask, add nothing.
  uint8_t m1 = it.mask1, m2 = it.mask2;
  if (m1 & 0x01) {
    add("text", "\"" + ForTerminal(q.extra_text) + "\"");
    add("x1", std::to_string(int(q.extra1)));
  }
  if (m1 & 0x02) add("day", std::to_string(q.trading_day));
  if (m1 & 0x04) {
    add("pre-oi", std::to_string(q.pre_open_interest));
    add("pre-settle", Num(q.pre_settlement));
    add("pre-extra", Num(q.pre_extra));
  }
  if (m1 & 0x08) add("open", Num(q.open));
  if (m1 & 0x10) {
    add("upper", Num(q.upper));
    add("lower", Num(q.lower));
  }
  if (m1 & 0x40) add("extra-a", Num(q.extra_a));
  if (m1 & 0x20) add("extra-b", Num(q.extra_b));
  if (m2 & 0x01) add("x2", std::to_string(int(q.extra2)));
  if (m2 & 0x02) add("oi", std::to_string(q.open_interest));
  if (m2 & 0x04) {
    add("volume", Num(q.volume));
    add("turnover", Num(q.turnover));
  }
  if (m2 & 0x08) add("last", Num(q.last));
  if (m2 & 0x10) add("average", Num(q.average));
  if (m2 & 0x20) add("high", Num(q.high));
  if (m2 & 0x40) add("low", Num(q.low));
  return out;
}

std::string Level(const char* side, int i, double price, int32_t volume) {
  // Levels are shown one-based: i = 0, price 101.5 and volume 3 give "bid 1: 101.5 x 3".
  return std::string(side) + " " + std::to_string(i + 1) + ": " + Num(price) + " x " + std::to_string(volume);
}

void PrintItems(const std::vector<quotesim::PushItem>& items, bool levels) {
  for (const quotesim::PushItem& it : items) {
    const quotesim::Quote& q = it.quote;
    std::printf("             %-12s masks %02x/%02x  depth %d bid/%d ask  time %06d.%03d%s%s\n",
                ForTerminal(quotesim::PoolKeyOf(q)).c_str(), it.mask1, it.mask2, q.bids, q.asks, q.time,
                int(q.millisec), ItemFields(it).c_str(), it.complete ? "" : "  (cut short)");
    // With levels, every row up to the deeper side is shown. Without it, only the best row is
    // shown, or none when both sides are empty.
    int show = levels ? std::max(q.bids, q.asks) : std::min(1, std::max(q.bids, q.asks));
    for (int i = 0; i < show; ++i) {
      std::string line = "               ";
      // Bid and ask of the same level share a line; the spacer appears only when both sides have
      // that level.
      if (i < q.bids) line += Level("bid", i, q.bid_price[i], q.bid_volume[i]);
      if (i < q.bids && i < q.asks) line += "   ";
      if (i < q.asks) line += Level("ask", i, q.ask_price[i], q.ask_volume[i]);
      std::printf("%s\n", line.c_str());
    }
  }
}

// How a recording ended, in words.
enum class Ending { kClosed, kUnfinished, kCutShort, kDamaged };

// Reads the recording, handing the header and then each record to the callbacks. Returns how
// the data ended; *error holds the reason for kDamaged (and for a file that cannot be opened,
// reported as kDamaged before any callback).
Ending Walk(const std::string& path, const std::function<void(const RecordingHeader&)>& onHeader,
            const std::function<void(const Record&)>& onRecord, uint64_t* records, std::string* error) {
  RecordingReader reader;
  if (!reader.Open(path)) {
    *error = reader.error().rfind("cannot open", 0) == 0 ? reader.error() : path + ": " + reader.error();
    return Ending::kDamaged;
  }
  onHeader(reader.header());
  Record r;
  // Tracks whether the latest record was an end record, so an end record followed by more records
  // still counts as unfinished.
  bool ended = false;
  for (;;) {
    switch (reader.Read(&r)) {
      case RecordingReader::Next::kRecord:
        ended = r.kind == RecordKind::kEnd;
        onRecord(r);
        continue;
      // Every exit after a successful open stores the reader's record count; an open failure
      // leaves *records as the caller set it.
      case RecordingReader::Next::kEnd: *records = reader.count(); return ended ? Ending::kClosed : Ending::kUnfinished;
      case RecordingReader::Next::kTruncated: *records = reader.count(); return Ending::kCutShort;
      case RecordingReader::Next::kError:
        *records = reader.count();
        *error = path + ": " + reader.error();
        return Ending::kDamaged;
    }
  }
}

// The closing line about how the file ends; returns the exit status.
int Finish(Ending e, uint64_t records, const std::string& endReason, const std::string& error) {
  // Only damage returns 1. A missing end record and a cut-short file still return 0 after their
  // explanation.
  switch (e) {
    case Ending::kClosed: std::printf("the recording ends cleanly (%s)\n", endReason.c_str()); return 0;
    case Ending::kUnfinished:
      std::printf("the recording has no end record: its recorder did not finish (killed or still running)\n");
      return 0;
    case Ending::kCutShort:
      std::printf("the recording is cut short after record %" PRIu64
                  " (its recorder was stopped in the middle of a write); every whole record is shown\n",
                  records);
      return 0;
    case Ending::kDamaged: std::fprintf(stderr, "vexa: quote: %s\n", error.c_str()); return 1;
  }
  return 1;
}

void PrintHeader(const std::string& path, const RecordingHeader& h) {
  std::printf("recording %s: format %u, server %s, started %s\ninstruments: %s\n", path.c_str(), h.version,
              ForTerminal(h.server).c_str(), StartText(h.start_us).c_str(), ForTerminal(h.subscriptions).c_str());
}

// ---------------------------------------------------------------------------------------------
// Report

struct Bucket {
  uint64_t frames = 0, items = 0;
};

struct Gap {
  uint64_t from, to;
};

struct Largest {
  uint64_t index, at;
  FrameInfo info;
};

struct Connection {
  uint64_t lostAt = 0, backAt = 0;
  bool lost = false, back = false;
  std::string why;
};

struct Summary {
  uint64_t frames = 0, pushes = 0, loginReplies = 0, items = 0;
  uint64_t wire = 0, plain = 0;
  uint64_t packed[3] = {};  // frames plain, zlib, LZMA
  // first and last are the offsets of the first and latest frame records; end is the largest
  // offset of any record kind.
  uint64_t first = 0, last = 0, end = 0;
  bool anyFrame = false;
  int connects = 0;
  // Each lost record opens an outage; a later connected record closes the newest one still open.
  std::vector<Connection> outages;
  std::vector<Gap> gaps;
  std::vector<Largest> largest;  // at most kLargest, largest first
  std::vector<Bucket> seconds;   // per second of recording time
  std::string endReason;
};

constexpr size_t kLargest = 5;

void Count(Summary& s, const Record& r, uint64_t gapUs) {
  s.end = std::max(s.end, r.offset_us);
  switch (r.kind) {
    case RecordKind::kConnected:
      // The first connected record is the initial login. Each later one marks the newest open
      // outage as back. A reconnect with no lost record before it still raises connects.
      if (++s.connects > 1 && !s.outages.empty() && !s.outages.back().back) {
        s.outages.back().back = true;
        s.outages.back().backAt = r.offset_us;
      }
      return;
    case RecordKind::kLost: s.outages.push_back({r.offset_us, 0, true, false, r.data}); return;
    case RecordKind::kEnd: s.endReason = r.data; return;
    case RecordKind::kFrame: break;
  }
  FrameInfo f = Inspect(r.data);
  ++s.frames;
  s.wire += f.wire;
  s.plain += f.Plain();
  // Compression 0 goes to index 0, 2 to index 2 and any other value to index 1, matching
  // PackingName.
  s.packed[f.compression == 0 ? 0 : f.compression == 2 ? 2 : 1]++;
  uint64_t items = 0;
  // Items are counted only for quote pushes whose body expanded.
  if (f.code == quotesim::kQuotePush && f.decoded) {
    ++s.pushes;
    items = quotesim::ParsePush(f.body).items.size();
  }
  if (f.code == quotesim::kLoginAccepted) ++s.loginReplies;
  s.items += items;
  // A silence longer than gapUs between consecutive frames becomes a gap from the previous frame
  // to this one.
  if (s.anyFrame && r.offset_us - s.last > gapUs) s.gaps.push_back({s.last, r.offset_us});
  if (!s.anyFrame) s.first = r.offset_us;
  s.anyFrame = true;
  s.last = r.offset_us;
  // Whole seconds of offset pick the bucket: 2300000 µs goes to bucket 2. The resize fills any
  // skipped seconds with zero buckets.
  size_t sec = size_t(r.offset_us / 1000000);
  if (sec >= s.seconds.size()) s.seconds.resize(sec + 1);
  s.seconds[sec].frames++;
  s.seconds[sec].items += items;
  // The list stays sorted largest first. upper_bound with ">" places a new frame after frames of
  // equal size, so the earlier frame is kept on a tie. The body is cleared so that stored entries
  // hold no frame bodies.
  if (s.largest.size() < kLargest || f.wire > s.largest.back().info.wire) {
    // The index is the frame's one-based ordinal, since s.frames was already raised for it.
    Largest l{s.frames, r.offset_us, std::move(f)};
    l.info.body.clear();
    auto at = std::upper_bound(s.largest.begin(), s.largest.end(), l,
                               [](const Largest& a, const Largest& b) { return a.info.wire > b.info.wire; });
    s.largest.insert(at, std::move(l));
    if (s.largest.size() > kLargest) s.largest.pop_back();
  }
}

// A step of 1, 2 or 5 times a power of ten (at least 1) that cuts `range` into at most `ticks` parts.
double NiceStep(double range, int ticks) {
  // Tries 1, 2, 5, 10, 20, 50 and so on. For range 37 and 5 ticks, 1, 2 and 5 give too many parts,
  // so 10 is returned. A range of 0 returns 1.
  for (double p = 1;; p *= 10)
    for (double m : {1.0, 2.0, 5.0})
      if (range / (m * p) <= ticks) return m * p;
}

std::string XmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The chart: frames per second over the recording, silences longer than the threshold shaded
// red, connection losses and returns marked by dashed lines.
bool WriteSvg(const std::string& path, const std::string& title, const Summary& s, int gapMs, std::string* error) {
  // Canvas size and the four margins; the plot area lies between the margins.
  const double W = 960, H = 400, left = 70, right = 20, top = 40, bottom = 50;
  const double plotW = W - left - right, plotH = H - top - bottom;
  // The time axis covers the later of the last record and the last frame, and at least one second
  // so that X never divides by zero.
  const double span = std::max(1.0, double(std::max(s.end, s.last)) / 1e6);
  // Starting the peak at 1 keeps yTop above zero even when there are no frames.
  uint64_t peak = 1;
  for (const Bucket& b : s.seconds) peak = std::max(peak, b.frames);
  const double yStep = NiceStep(double(peak), 5);
  // The top of the axis is rounded up to a whole step: peak 37 gives step 10 and top 40.
  const double yTop = yStep * std::ceil(double(peak) / yStep);
  const double xStep = NiceStep(span, 12);
  // X maps seconds onto the plot width. Y maps a count upward from the bottom edge, so Y(0) is the
  // axis line and Y(yTop) is the top margin.
  auto X = [&](double secs) { return left + plotW * secs / span; };
  auto Y = [&](double v) { return top + plotH - plotH * v / yTop; };
  std::string svg;
  char buf[512];
  auto put = [&](const char* fmt, auto... args) {
    std::snprintf(buf, sizeof buf, fmt, args...);
    svg += buf;
  };
  put("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
      "font-family=\"sans-serif\" font-size=\"12\">\n",
      W, H, W, H);
  put("<rect width=\"%.0f\" height=\"%.0f\" fill=\"white\"/>\n", W, H);
  svg += "<text x=\"" + std::to_string(int(left)) +
         "\" y=\"24\" font-size=\"15\">frames per second: " + XmlEscape(title) + "</text>\n";
  // Gaps and connection lines are drawn before the grid and the rate line, so those are painted
  // over them. A width of at least 1 keeps very short gaps visible.
  for (const Gap& g : s.gaps) {
    put("<rect class=\"gap\" x=\"%.1f\" y=\"%.0f\" width=\"%.1f\" height=\"%.0f\" fill=\"#e33\" fill-opacity=\"0.25\">"
        "<title>%.3f s without a frame (from %.3f s)</title></rect>\n",
        X(double(g.from) / 1e6), top, std::max(1.0, X(double(g.to) / 1e6) - X(double(g.from) / 1e6)), plotH,
        double(g.to - g.from) / 1e6, double(g.from) / 1e6);
  }
  for (const Connection& c : s.outages) {
    put("<line class=\"lost\" x1=\"%.1f\" x2=\"%.1f\" y1=\"%.0f\" y2=\"%.0f\" stroke=\"#c60\" "
        "stroke-dasharray=\"4 3\"><title>connection lost at %.3f s</title></line>\n",
        X(double(c.lostAt) / 1e6), X(double(c.lostAt) / 1e6), top, top + plotH, double(c.lostAt) / 1e6);
    if (c.back)
      put("<line class=\"back\" x1=\"%.1f\" x2=\"%.1f\" y1=\"%.0f\" y2=\"%.0f\" stroke=\"#393\" "
          "stroke-dasharray=\"4 3\"><title>logged in again at %.3f s</title></line>\n",
          X(double(c.backAt) / 1e6), X(double(c.backAt) / 1e6), top, top + plotH, double(c.backAt) / 1e6);
  }
  // Axes, grid and labels.
  for (double v = 0; v <= yTop + 1e-9; v += yStep) {
    put("<line x1=\"%.0f\" x2=\"%.0f\" y1=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>"
        "<text x=\"%.0f\" y=\"%.1f\" text-anchor=\"end\">%s</text>\n",
        left, left + plotW, Y(v), Y(v), left - 6, Y(v) + 4, Num(v).c_str());
  }
  for (double t = 0; t <= span + 1e-9; t += xStep)
    put("<line x1=\"%.1f\" x2=\"%.1f\" y1=\"%.0f\" y2=\"%.0f\" stroke=\"#999\"/>"
        "<text x=\"%.1f\" y=\"%.0f\" text-anchor=\"middle\">%s</text>\n",
        X(t), X(t), top + plotH, top + plotH + 5, X(t), top + plotH + 18, Num(t).c_str());
  put("<line x1=\"%.0f\" x2=\"%.0f\" y1=\"%.0f\" y2=\"%.0f\" stroke=\"black\"/>\n", left, left + plotW, top + plotH,
      top + plotH);
  put("<line x1=\"%.0f\" x2=\"%.0f\" y1=\"%.0f\" y2=\"%.0f\" stroke=\"black\"/>\n", left, left, top, top + plotH);
  put("<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"middle\">seconds since the start; shaded: gaps over %d ms; "
      "dashed: line lost (orange), logged in again (green)</text>\n",
      left + plotW / 2, H - 10, gapMs);
  // The rate as steps: each second's count drawn across that second.
  svg += "<polyline class=\"rate\" fill=\"none\" stroke=\"#2364aa\" stroke-width=\"1.5\" points=\"";
  // Each second adds a flat segment from its start to its end, clipped to span, so the joined
  // points draw a step curve.
  for (size_t i = 0; i < s.seconds.size(); ++i) {
    double end = std::min(span, double(i + 1));
    put("%.1f,%.1f %.1f,%.1f ", X(double(i)), Y(double(s.seconds[i].frames)), X(end), Y(double(s.seconds[i].frames)));
  }
  svg += "\"/>\n</svg>\n";
  return vexa::tool::WriteFile(path, svg, error);
}

void PrintReport(const Summary& s, const ReportOptions& o) {
  // Report length is the same span as the chart, without the one-second floor.
  double span = double(std::max(s.end, s.last)) / 1e6;
  std::printf("length        %.3f s (first frame at %.3f s, last at %.3f s)\n", span, double(s.first) / 1e6,
              double(s.last) / 1e6);
  std::printf("frames        %" PRIu64 " (quote pushes %" PRIu64 ", login replies %" PRIu64 ", other %" PRIu64
              "), %" PRIu64 " quote items\n",
              s.frames, s.pushes, s.loginReplies, s.frames - s.pushes - s.loginReplies, s.items);
  std::printf("bytes         %" PRIu64 " on the wire, %" PRIu64 " expanded: compression ratio %.2f (plain %" PRIu64
              " frames, zlib %" PRIu64 ", LZMA %" PRIu64 ")\n",
              s.wire, s.plain, s.wire ? double(s.plain) / double(s.wire) : 1.0, s.packed[0], s.packed[1], s.packed[2]);
  std::printf("connections   %d (%d reconnect%s)\n", s.connects, std::max(0, s.connects - 1),
              s.connects == 2 ? "" : "s");
  for (const Connection& c : s.outages) {
    std::printf("  lost at %.3f s: %s; ", double(c.lostAt) / 1e6, ForTerminal(c.why).c_str());
    if (c.back)
      std::printf("back at %.3f s (%.3f s later)\n", double(c.backAt) / 1e6, double(c.backAt - c.lostAt) / 1e6);
    else
      std::printf("not back before the end\n");
  }
  // Rows of at most about 60 lines: a bucket of whole seconds.
  size_t per = std::max<size_t>(1, (s.seconds.size() + 59) / 60);
  uint64_t peak = 1;
  std::vector<Bucket> rows((s.seconds.size() + per - 1) / per);
  for (size_t i = 0; i < s.seconds.size(); ++i) {
    rows[i / per].frames += s.seconds[i].frames;
    rows[i / per].items += s.seconds[i].items;
  }
  for (const Bucket& b : rows) peak = std::max(peak, b.frames);
  std::printf("rate (per %zu s)\n  %15s %10s %10s\n", per, "seconds", "frames/s", "items/s");
  for (size_t i = 0; i < rows.size(); ++i) {
    size_t from = i * per, to = std::min(s.seconds.size(), from + per);
    // The last row is measured up to the span: with span 149.4, the row 147-150 divides by 2.4 s.
    // The 1 ms floor avoids dividing by zero.
    double secs = std::max(1e-3, std::min(double(to), span) - double(from));  // the last second may be partial
    char range[32];
    std::snprintf(range, sizeof range, "%zu-%zu", from, to);
    std::printf("  %15s %10.1f %10.1f  %s\n", range, double(rows[i].frames) / secs, double(rows[i].items) / secs,
                std::string(size_t(40 * rows[i].frames / peak), '#').c_str());
  }
  std::printf("gaps over %d ms: %zu\n", o.gapMs, s.gaps.size());
  for (const Gap& g : s.gaps)
    std::printf("  %.3f s to %.3f s: %.3f s without a frame\n", double(g.from) / 1e6, double(g.to) / 1e6,
                double(g.to - g.from) / 1e6);
  std::printf("largest frames\n");
  for (const Largest& l : s.largest) {
    std::printf("  frame %" PRIu64 " at %.3f s: %s, %s %zu bytes", l.index, double(l.at) / 1e6,
                CodeText(l.info.code).c_str(), PackingName(l.info.compression), l.info.wire);
    if (l.info.compression != 0) std::printf(" (expanded %zu)", l.info.Plain());
    std::printf("\n");
  }
}

}  // namespace

int DumpRecording(const std::string& path, bool levels) {
  // frames counts only frame records, for the summary line; records comes from the reader.
  uint64_t frames = 0, records = 0;
  std::string endReason, error;
  auto onHeader = [&](const RecordingHeader& h) {
    PrintHeader(path, h);
    std::printf("%12s  record\n", "seconds");
  };
  auto onRecord = [&](const Record& r) {
    std::string t = Secs(r.offset_us);
    switch (r.kind) {
      case RecordKind::kConnected:
        std::printf("%12s  connected to %s\n", t.c_str(), ForTerminal(r.data).c_str());
        return;
      case RecordKind::kLost:
        std::printf("%12s  connection lost: %s\n", t.c_str(), ForTerminal(r.data).c_str());
        return;
      case RecordKind::kEnd:
        endReason = r.data;
        std::printf("%12s  end: %s\n", t.c_str(), ForTerminal(r.data).c_str());
        return;
      case RecordKind::kFrame: break;
    }
    FrameInfo f = Inspect(r.data);
    ++frames;
    std::string lengths = std::to_string(f.wire) + " bytes";
    // A length field no larger than the header means no body follows.
    if (f.total < quotesim::kHeadSize + 1)
      lengths = "empty frame (length field " + std::to_string(f.total) + ")";
    else if (f.compression != 0)
      lengths += ", expanded " + std::to_string(f.expanded);
    std::printf("%12s  frame %" PRIu64 "  %s  %s%s  %s", t.c_str(), frames, CodeText(f.code).c_str(),
                PackingName(f.compression), f.big ? "" : " (little-endian header)", lengths.c_str());
    // A body that should be present but did not expand is reported, and nothing more is printed
    // for it.
    if (f.total > quotesim::kHeadSize && !f.decoded) {
      std::printf("  body does not expand\n");
      return;
    }
    if (f.code == quotesim::kQuotePush || f.code == quotesim::kQuoteQuery) {
      // Queries are parsed like pushes, but a serial is expected only for pushes.
      quotesim::PushBody push = quotesim::ParsePush(f.body, f.code == quotesim::kQuotePush);
      if (push.has_serial) std::printf("  serial %" PRIu32, push.serial);
      std::printf("  %zu item%s%s%s\n", push.items.size(), push.items.size() == 1 ? "" : "s",
                  push.problem.empty() ? "" : ": ", push.problem.c_str());
      PrintItems(push.items, levels);
    } else {
      std::printf("  %s\n", f.body.empty() ? "no body" : BodyText(f.body).c_str());
    }
  };
  Ending e = Walk(path, onHeader, onRecord, &records, &error);
  // The counts are skipped only when the file failed before any record was read. The line ends in
  // "; " so that the closing line from Finish continues it.
  if (e != Ending::kDamaged || records > 0) std::printf("%" PRIu64 " records, %" PRIu64 " frames; ", records, frames);
  return Finish(e, records, endReason, error);
}

int ReportRecording(const std::string& path, const ReportOptions& o) {
  Summary s;
  uint64_t records = 0;
  std::string error;
  // The threshold in microseconds, the unit of record offsets.
  const uint64_t gapUs = uint64_t(o.gapMs) * 1000;
  Ending e = Walk(
      path, [&](const RecordingHeader& h) { PrintHeader(path, h); }, [&](const Record& r) { Count(s, r, gapUs); },
      &records, &error);
  // A file that failed before any record was read gets no report, only the error.
  if (e == Ending::kDamaged && records == 0) return Finish(e, records, s.endReason, error);
  // The silence from the last frame to the end record counts as a gap, but only when the recording
  // was closed with an end record.
  if (s.anyFrame && !s.endReason.empty() && s.end - s.last > gapUs) s.gaps.push_back({s.last, s.end});
  PrintReport(s, o);
  if (!o.svgPath.empty()) {
    std::string svgError;
    // A failed chart write returns 1 at once, so the closing line about the recording is not
    // printed.
    if (!WriteSvg(o.svgPath, path, s, o.gapMs, &svgError)) {
      std::fprintf(stderr, "vexa: quote: %s\n", svgError.c_str());
      return 1;
    }
    std::printf("chart         %s\n", o.svgPath.c_str());
  }
  return Finish(e, records, s.endReason, error);
}

}  // namespace vexa::tool
