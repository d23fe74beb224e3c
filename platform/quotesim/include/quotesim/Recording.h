// Recordings of quote traffic, as the simulator replays them. The format, its one writer and its
// one reader belong to the quote client's wire code (luvocli/wire/QuoteRecording.h, which documents
// the layout); the simulator and the tools use them under these names.
#pragma once
#include "QuoteRecording.h"

namespace quotesim {

using luvo::wire::CheckFrameRecord;
using luvo::wire::kMaxEventText;
using luvo::wire::kMaxServerText;
using luvo::wire::kMaxSubscriptionText;
using luvo::wire::kRecordHeadSize;
using luvo::wire::kRecordingHeadFixed;
using luvo::wire::kRecordingMagic;
using luvo::wire::kRecordingVersion;
using luvo::wire::Record;
using luvo::wire::RecordingHeader;
using luvo::wire::RecordingReader;
using luvo::wire::RecordingWriter;
using luvo::wire::RecordKind;
using luvo::wire::RecordKindName;

}  // namespace quotesim
