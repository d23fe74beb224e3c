-- vexaquote.lua: a Wireshark dissector of the VEXA quote protocol over TCP.
--
-- Every message is a frame: a 19-byte header (compression byte, byte-order byte, five LZMA
-- property bytes, then function code, total length and expanded length as 32-bit integers,
-- big-endian when the byte-order byte is 1) followed by the body. Frames are reassembled across
-- TCP segments by their total length. zlib bodies are expanded and dissected; LZMA bodies are
-- shown as compressed data with their lengths.
--
-- Shown: logins (the password masked), subscription lists and heartbeats, quote pushes with
-- each item's masks, depth and fields and the push's serial number, quote query requests and
-- replies, K-line requests and replies, commands and status texts.
--
-- Use: tshark -X lua_script:vexaquote.lua ... (or copy it into Wireshark's plugin folder). The
-- server's TCP port is the preference vexaquote.port (default 7000, the port the simulator's
-- examples use); conversations on other ports are found by a heuristic on the frame header
-- (add -o tcp.try_heuristic_first:TRUE when the port is one another protocol's dissector claims).

local vq = Proto("vexaquote", "VEXA quote protocol")

-- The protocol's sizes, header fields (offset, size) and codes are the quote client's; a test
-- (tests/luvocli/quote_wire_test.cpp) compares these tables with its definitions.
local HEAD = 19
local MAX_FRAME = 64 * 1024 * 1024
local KLINE_BAR = 66
local H = {
  compression = { 0, 1 }, byte_order = { 1, 1 }, lzma_props = { 2, 5 },
  code = { 7, 4 }, total = { 11, 4 }, expanded = { 15, 4 },
}
local band, rshift = bit32.band, bit32.rshift

local LOGIN, LOGIN_OK = 221, 170
local QUERY, ADD_SUB, REPLACE_SUB, DELETE_SUB, KLINE, LIST_LOGIN = 203, 204, 205, 206, 207, 222
local PUSH, DATA_PUSH = 0x12345, 0x54321

local code_names = {
  [LOGIN] = "login", [LOGIN_OK] = "login accepted", [QUERY] = "quote query",
  [ADD_SUB] = "add subscription", [REPLACE_SUB] = "replace subscription",
  [DELETE_SUB] = "delete subscription", [KLINE] = "K-line query",
  [LIST_LOGIN] = "list login / command", [PUSH] = "quote push", [DATA_PUSH] = "data push",
}

local f = vq.fields
-- header
f.compression = ProtoField.uint8("vexaquote.compression", "Compression", base.DEC,
  { [0] = "plain", [1] = "zlib", [2] = "LZMA" })
f.byte_order = ProtoField.uint8("vexaquote.byte_order", "Byte order", base.DEC,
  { [0] = "sender's (little-endian)", [1] = "big-endian" })
f.lzma_props = ProtoField.bytes("vexaquote.lzma_props", "LZMA properties")
f.code = ProtoField.int32("vexaquote.code", "Function code", base.DEC, code_names)
f.total = ProtoField.int32("vexaquote.total_length", "Total length")
f.expanded = ProtoField.int32("vexaquote.expanded_length", "Expanded length")
f.compressed = ProtoField.bytes("vexaquote.compressed", "Compressed body")
f.body = ProtoField.bytes("vexaquote.body", "Body")
f.text = ProtoField.string("vexaquote.text", "Text")
-- login
f.client_id = ProtoField.string("vexaquote.login.client_id", "Client identification")
f.correlation_id = ProtoField.string("vexaquote.login.correlation_id", "Correlation id")
f.user = ProtoField.string("vexaquote.login.user", "User")
f.password = ProtoField.string("vexaquote.login.password", "Password")
f.program = ProtoField.string("vexaquote.login.program", "Program")
f.mac = ProtoField.string("vexaquote.login.mac", "MAC text")
f.proxy_kind = ProtoField.uint8("vexaquote.login.proxy_kind", "Proxy kind", base.DEC,
  { [0] = "none", [1] = "SOCKS4", [2] = "SOCKS5", [3] = "HTTP CONNECT" })
f.proxy_host = ProtoField.string("vexaquote.login.proxy_host", "Proxy host")
f.proxy_port = ProtoField.uint32("vexaquote.login.proxy_port", "Proxy port")
f.resume = ProtoField.uint64("vexaquote.login.serial", "Resume after serial")
-- subscriptions and queries
f.sub_id = ProtoField.string("vexaquote.subscription.id", "Instrument id")
f.heartbeat = ProtoField.string("vexaquote.heartbeat", "Heartbeat")
-- quote items
f.item = ProtoField.none("vexaquote.item", "Item")
f.mask1 = ProtoField.uint8("vexaquote.item.mask1", "First field mask", base.HEX)
f.m1_text = ProtoField.bool("vexaquote.item.mask1.extra_text", "Extra text, extra byte 1", 8, nil, 0x01)
f.m1_day = ProtoField.bool("vexaquote.item.mask1.trading_day", "Trading day", 8, nil, 0x02)
f.m1_pre = ProtoField.bool("vexaquote.item.mask1.previous", "Previous open interest, settlement, extra price", 8, nil, 0x04)
f.m1_open = ProtoField.bool("vexaquote.item.mask1.open", "Open price", 8, nil, 0x08)
f.m1_limits = ProtoField.bool("vexaquote.item.mask1.limits", "Upper and lower limit prices", 8, nil, 0x10)
f.m1_b = ProtoField.bool("vexaquote.item.mask1.extra_b", "Extra price B", 8, nil, 0x20)
f.m1_a = ProtoField.bool("vexaquote.item.mask1.extra_a", "Extra price A", 8, nil, 0x40)
f.mask2 = ProtoField.uint8("vexaquote.item.mask2", "Second field mask", base.HEX)
f.m2_extra = ProtoField.bool("vexaquote.item.mask2.extra2", "Extra byte 2", 8, nil, 0x01)
f.m2_oi = ProtoField.bool("vexaquote.item.mask2.open_interest", "Open interest", 8, nil, 0x02)
f.m2_vol = ProtoField.bool("vexaquote.item.mask2.volume", "Volume and turnover", 8, nil, 0x04)
f.m2_last = ProtoField.bool("vexaquote.item.mask2.last", "Last price", 8, nil, 0x08)
f.m2_avg = ProtoField.bool("vexaquote.item.mask2.average", "Average price", 8, nil, 0x10)
f.m2_high = ProtoField.bool("vexaquote.item.mask2.high", "High price", 8, nil, 0x20)
f.m2_low = ProtoField.bool("vexaquote.item.mask2.low", "Low price", 8, nil, 0x40)
f.depth = ProtoField.uint8("vexaquote.item.depth", "Depth", base.HEX)
f.bids = ProtoField.uint8("vexaquote.item.bids", "Bid levels", base.DEC, nil, 0xf0)
f.asks = ProtoField.uint8("vexaquote.item.asks", "Ask levels", base.DEC, nil, 0x0f)
f.market = ProtoField.string("vexaquote.item.market", "Market code")
f.instrument = ProtoField.string("vexaquote.item.instrument", "Instrument id")
f.key = ProtoField.string("vexaquote.item.key", "Pool key")
f.extra_text = ProtoField.string("vexaquote.item.extra_text", "Extra text")
f.extra1 = ProtoField.uint8("vexaquote.item.extra1", "Extra byte 1")
f.trading_day = ProtoField.int32("vexaquote.item.trading_day", "Trading day")
f.pre_oi = ProtoField.int32("vexaquote.item.pre_open_interest", "Previous open interest")
f.pre_settle = ProtoField.double("vexaquote.item.pre_settlement", "Previous settlement price")
f.pre_extra = ProtoField.double("vexaquote.item.pre_extra", "Previous-day extra price")
f.open = ProtoField.double("vexaquote.item.open", "Open price")
f.upper = ProtoField.double("vexaquote.item.upper", "Upper limit price")
f.lower = ProtoField.double("vexaquote.item.lower", "Lower limit price")
f.extra_a = ProtoField.double("vexaquote.item.extra_a", "Extra price A")
f.extra_b = ProtoField.double("vexaquote.item.extra_b", "Extra price B")
f.millisec = ProtoField.int16("vexaquote.item.millisec", "Update millisecond")
f.time = ProtoField.int32("vexaquote.item.time", "Update time")
f.extra2 = ProtoField.uint8("vexaquote.item.extra2", "Extra byte 2")
f.oi = ProtoField.int32("vexaquote.item.open_interest", "Open interest")
f.volume = ProtoField.double("vexaquote.item.volume", "Volume")
f.turnover = ProtoField.double("vexaquote.item.turnover", "Turnover")
f.last = ProtoField.double("vexaquote.item.last", "Last price")
f.average = ProtoField.double("vexaquote.item.average", "Average price")
f.high = ProtoField.double("vexaquote.item.high", "High price")
f.low = ProtoField.double("vexaquote.item.low", "Low price")
f.level = ProtoField.none("vexaquote.item.level", "Level")
f.price = ProtoField.double("vexaquote.item.level.price", "Price")
f.lvolume = ProtoField.int32("vexaquote.item.level.volume", "Volume")
f.terminator = ProtoField.uint8("vexaquote.terminator", "End of items")
f.serial = ProtoField.uint32("vexaquote.serial", "Serial number")
f.trailer_rest = ProtoField.bytes("vexaquote.trailer_unused", "Trailer (unused)")
f.items = ProtoField.uint32("vexaquote.items", "Items")
-- K-line
f.k_market = ProtoField.string("vexaquote.kline.market", "Market code")
f.k_id = ProtoField.string("vexaquote.kline.instrument", "Instrument id")
f.k_value = ProtoField.int32("vexaquote.kline.value", "Request value")
f.k_byte1 = ProtoField.uint8("vexaquote.kline.byte1", "Request byte 1")
f.k_byte2 = ProtoField.uint8("vexaquote.kline.byte2", "Request byte 2")
f.k_day = ProtoField.int32("vexaquote.kline.trading_day", "Trading day")
f.k_bar = ProtoField.none("vexaquote.kline.bar", "Bar")
f.k_bars = ProtoField.uint32("vexaquote.kline.bars", "Bars")
f.k_ms = ProtoField.int16("vexaquote.kline.millisec", "Update millisecond")
f.k_time = ProtoField.int32("vexaquote.kline.time", "Update time")
f.k_oi = ProtoField.int32("vexaquote.kline.open_interest", "Open interest")
f.k_volume = ProtoField.double("vexaquote.kline.volume", "Volume")
f.k_turnover = ProtoField.double("vexaquote.kline.turnover", "Turnover")
f.k_open = ProtoField.double("vexaquote.kline.open", "Open price")
f.k_last = ProtoField.double("vexaquote.kline.last", "Last price")
f.k_average = ProtoField.double("vexaquote.kline.average", "Average price")
f.k_high = ProtoField.double("vexaquote.kline.high", "High price")
f.k_low = ProtoField.double("vexaquote.kline.low", "Low price")

local ef_short = ProtoExpert.new("vexaquote.short", "Body ends inside a field", expert.group.MALFORMED, expert.severity.ERROR)
local ef_list = ProtoExpert.new("vexaquote.list_end", "Item list ends early", expert.group.PROTOCOL, expert.severity.WARN)
local ef_length = ProtoExpert.new("vexaquote.length", "Frame length outside the protocol's bounds", expert.group.MALFORMED, expert.severity.ERROR)
local ef_lzma = ProtoExpert.new("vexaquote.lzma", "LZMA body not expanded here", expert.group.UNDECODED, expert.severity.NOTE)
local ef_zlib = ProtoExpert.new("vexaquote.zlib", "zlib body does not expand", expert.group.MALFORMED, expert.severity.ERROR)
vq.experts = { ef_short, ef_list, ef_length, ef_lzma, ef_zlib }

vq.prefs.port = Pref.uint("TCP port", 7000, "TCP port of the quote server")

local f_stream = Field.new("tcp.stream")

-- Per TCP stream: which endpoint is the client and what its login asked for.
local streams = {}

local function stream_state(pinfo)
  local id = f_stream()
  id = id and id.value or -1
  local st = streams[id]
  if not st then
    st = {}
    streams[id] = st
  end
  return st
end

local function from_client(st, pinfo)
  return st.client_addr ~= nil and tostring(pinfo.src) == st.client_addr and pinfo.src_port == st.client_port
end

local function set_client(st, addr, port)
  st.client_addr = tostring(addr)
  st.client_port = port
end

-- ---------------------------------------------------------------------------------------------
-- Readers over a body Tvb; each returns nil when the bytes are not there.

-- Length of the NUL-terminated string at pos (without the NUL), or nil when it has no NUL.
local function strlen(t, pos)
  local len = t:len()
  local i = pos
  while i < len do
    if t(i, 1):uint() == 0 then return i - pos end
    i = i + 1
  end
  return nil
end

-- Adds a NUL-terminated string; returns the position after it, its text, or nil when cut.
local function add_string(tree, field, t, pos, shown)
  local n = strlen(t, pos)
  if not n then
    tree:add_proto_expert_info(ef_short, "a text without its terminating zero")
    return nil
  end
  local text = n > 0 and t(pos, n):string() or ""
  if shown then
    tree:add(field, t(pos, n + 1), shown)
  else
    tree:add(field, t(pos, n + 1), text)
  end
  return pos + n + 1, text
end

-- Adds a fixed-size field (big-endian integers, little-endian doubles and ports).
local function add_fixed(tree, field, t, pos, size, little)
  if pos + size > t:len() then
    tree:add_proto_expert_info(ef_short)
    return nil
  end
  if little then tree:add_le(field, t(pos, size)) else tree:add(field, t(pos, size)) end
  return pos + size
end

-- The NUL-separated instrument ids of a subscription or query list.
local function add_id_list(tree, t, pos)
  local ids = {}
  local len = t:len()
  while pos < len do
    local n = strlen(t, pos) or (len - pos)
    if n > 0 then
      local id = t(pos, n):string()
      if id == "#@FFFFF" then
        tree:add(f.heartbeat, t(pos, math.min(n + 1, len - pos)), id)
        ids[#ids + 1] = "heartbeat"
      else
        tree:add(f.sub_id, t(pos, math.min(n + 1, len - pos)), id)
        ids[#ids + 1] = id
      end
    end
    pos = pos + n + 1
  end
  return table.concat(ids, ",")
end

-- ---------------------------------------------------------------------------------------------
-- Quote items

-- One item at pos; returns the position after it (nil when the list ends here or is cut) and a
-- summary.
local function add_item(tree, t, pos)
  local len = t:len()
  if pos + 4 > len then
    tree:add_proto_expert_info(ef_short, "the body ends inside an item header")
    return nil
  end
  local m1, m2, depth, market = t(pos, 1):uint(), t(pos + 1, 1):uint(), t(pos + 2, 1):uint(), t(pos + 3, 1):uint()
  if market < 0x30 or market > 0x7a then
    tree:add_proto_expert_info(ef_list, "a market code outside '0'..'z' ends the list")
    return nil
  end
  local asks, bids = band(depth, 0x0f), rshift(depth, 4)
  if asks > 10 or bids > 10 then
    tree:add_proto_expert_info(ef_list, "a depth above 10 levels ends the list")
    return nil
  end
  local idlen = strlen(t, pos + 4)
  if not idlen then
    tree:add_proto_expert_info(ef_short, "the body ends inside an instrument id")
    return nil
  end
  local id = idlen > 0 and t(pos + 4, idlen):string() or ""
  local key = string.char(market) .. id
  local start = pos
  local it = tree:add(f.item, t(pos, 1))
  local mt = it:add(f.mask1, t(pos, 1))
  for _, b in ipairs({ f.m1_text, f.m1_day, f.m1_pre, f.m1_open, f.m1_limits, f.m1_b, f.m1_a }) do mt:add(b, t(pos, 1)) end
  mt = it:add(f.mask2, t(pos + 1, 1))
  for _, b in ipairs({ f.m2_extra, f.m2_oi, f.m2_vol, f.m2_last, f.m2_avg, f.m2_high, f.m2_low }) do mt:add(b, t(pos + 1, 1)) end
  local dt = it:add(f.depth, t(pos + 2, 1))
  dt:add(f.bids, t(pos + 2, 1))
  dt:add(f.asks, t(pos + 2, 1))
  it:add(f.market, t(pos + 3, 1))
  it:add(f.instrument, t(pos + 4, idlen + 1), id)
  it:add(f.key, t(pos + 3, idlen + 2), key)
  pos = pos + 4 + idlen + 1
  local last
  local function fixed(field, size, little)
    if not pos then return end
    pos = add_fixed(it, field, t, pos, size, little)
  end
  if band(m1, 0x01) ~= 0 then
    pos = add_string(it, f.extra_text, t, pos)
    fixed(f.extra1, 1)
  end
  if band(m1, 0x02) ~= 0 then fixed(f.trading_day, 4) end
  if band(m1, 0x04) ~= 0 then
    fixed(f.pre_oi, 4)
    fixed(f.pre_settle, 8, true)
    fixed(f.pre_extra, 8, true)
  end
  if band(m1, 0x08) ~= 0 then fixed(f.open, 8, true) end
  if band(m1, 0x10) ~= 0 then
    fixed(f.upper, 8, true)
    fixed(f.lower, 8, true)
  end
  if band(m1, 0x40) ~= 0 then fixed(f.extra_a, 8, true) end
  if band(m1, 0x20) ~= 0 then fixed(f.extra_b, 8, true) end
  fixed(f.millisec, 2)
  fixed(f.time, 4)
  if band(m2, 0x01) ~= 0 then fixed(f.extra2, 1) end
  if band(m2, 0x02) ~= 0 then fixed(f.oi, 4) end
  if band(m2, 0x04) ~= 0 then
    fixed(f.volume, 8, true)
    fixed(f.turnover, 8, true)
  end
  if band(m2, 0x08) ~= 0 then
    if pos and pos + 8 <= len then last = t(pos, 8):le_float() end
    fixed(f.last, 8, true)
  end
  if band(m2, 0x10) ~= 0 then fixed(f.average, 8, true) end
  if band(m2, 0x20) ~= 0 then fixed(f.high, 8, true) end
  if band(m2, 0x40) ~= 0 then fixed(f.low, 8, true) end
  for _, side in ipairs({ { "Ask", asks }, { "Bid", bids } }) do
    for i = 1, side[2] do
      if not pos then break end
      if pos + 12 > len then
        it:add_proto_expert_info(ef_short)
        pos = nil
        break
      end
      local lt = it:add(f.level, t(pos, 12))
      lt:add_le(f.price, t(pos, 8))
      lt:add(f.lvolume, t(pos + 8, 4))
      lt:set_text(string.format("%s %d: %s x %d", side[1], i, tostring(t(pos, 8):le_float()), t(pos + 8, 4):int()))
      pos = pos + 12
    end
  end
  local summary = key .. (last and (" " .. tostring(last)) or "")
  it:set_text(string.format("Item %s: masks %02x/%02x, %d bid/%d ask levels%s", key, m1, m2, bids, asks,
    last and (", last " .. tostring(last)) or ""))
  if pos then it:set_len(pos - start) else it:set_len(len - start) end
  return pos, summary
end

-- The items of a push (with its trailer) or a query reply; returns a summary.
local function add_items(tree, t, pos, trailer)
  local n = 0
  while true do
    if pos >= t:len() then
      tree:add_proto_expert_info(ef_short, "the body ends before the end of the items")
      return n .. " items (cut short)"
    end
    if t(pos, 1):uint() == 0 then
      tree:add(f.terminator, t(pos, 1))
      pos = pos + 1
      break
    end
    local next = add_item(tree, t, pos)
    n = n + 1
    if not next then return n .. " items" end
    pos = next
  end
  tree:add(f.items, n):set_generated()
  if not trailer then return n .. " items" end
  if pos + 8 > t:len() then
    tree:add_proto_expert_info(ef_short, "no serial number after the items")
    return n .. " items"
  end
  tree:add(f.serial, t(pos, 4))
  tree:add(f.trailer_rest, t(pos + 4, 4))
  return string.format("serial %d, %d items", t(pos, 4):uint(), n)
end

-- ---------------------------------------------------------------------------------------------
-- K-line

local function add_kline_request(tree, t, pos)
  if pos + 44 > t:len() then
    tree:add_proto_expert_info(ef_short, "a K-line request is 44 bytes")
    return ""
  end
  local id = t(pos + 1, 32):stringz()
  tree:add(f.k_market, t(pos, 1))
  tree:add(f.k_id, t(pos + 1, 32), id)
  tree:add(f.k_value, t(pos + 34, 4))
  tree:add(f.k_byte2, t(pos + 42, 1))
  tree:add(f.k_byte1, t(pos + 43, 1))
  return t(pos, 1):string() .. id
end

local function add_kline_reply(tree, t, pos)
  local len = t:len()
  if pos + 1 > len then return "no data" end
  tree:add(f.k_market, t(pos, 1))
  local market = t(pos, 1):string()
  local after, id = add_string(tree, f.k_id, t, pos + 1)
  if not after then return "cut short" end
  pos = add_fixed(tree, f.k_day, t, after, 4)
  if not pos then return "cut short" end
  local n = 0
  while pos + KLINE_BAR <= len do
    n = n + 1
    local bt = tree:add(f.k_bar, t(pos, KLINE_BAR))
    bt:add(f.k_ms, t(pos, 2))
    bt:add(f.k_time, t(pos + 2, 4))
    bt:add(f.k_oi, t(pos + 6, 4))
    local at = pos + 10
    for _, d in ipairs({ f.k_volume, f.k_turnover, f.k_open, f.k_last, f.k_average, f.k_high, f.k_low }) do
      bt:add_le(d, t(at, 8))
      at = at + 8
    end
    bt:set_text(string.format("Bar %d: time %06d, last %s", n, t(pos + 2, 4):int(), tostring(t(pos + 34, 8):le_float())))
    pos = pos + KLINE_BAR
  end
  if pos < len then tree:add_proto_expert_info(ef_short, "a bar cut short") end
  tree:add(f.k_bars, n):set_generated()
  return string.format("%s%s, %d bars", market, id, n)
end

-- ---------------------------------------------------------------------------------------------
-- Bodies

-- A body that is one text (status texts, login replies).
local function add_text_or_bytes(tree, t, pos)
  local len = t:len()
  if pos >= len then return "" end
  local n = strlen(t, pos)
  if n and n > 0 and pos + n + 1 == len then
    local text = t(pos, n):string(ENC_UTF_8)
    tree:add(f.text, t(pos, n + 1), text)
    return '"' .. text .. '"'
  end
  tree:add(f.body, t(pos, len - pos))
  return (len - pos) .. " bytes"
end

-- The request that a login carries, or a request frame of the same code. Code 222 carries the
-- subscription list in a login and the caller's bytes in a command.
local function add_request(tree, code, t, pos, in_login)
  local list = code == ADD_SUB or code == REPLACE_SUB or code == DELETE_SUB or code == QUERY
  if list or (in_login and code == LIST_LOGIN) then
    if pos >= t:len() then return "empty list" end
    return add_id_list(tree, t, pos)
  elseif code == KLINE then
    return add_kline_request(tree, t, pos)
  end
  return add_text_or_bytes(tree, t, pos)
end

local function add_login(tree, st, code, t)
  local pos, user = 0, nil
  pos = add_string(tree, f.client_id, t, pos)
  if pos then pos = add_string(tree, f.correlation_id, t, pos) end
  if pos then pos, user = add_string(tree, f.user, t, pos) end
  -- The password is never shown, nor its length.
  if pos then pos = add_string(tree, f.password, t, pos, "********") end
  if pos then pos = add_string(tree, f.program, t, pos) end
  if pos then pos = add_string(tree, f.mac, t, pos) end
  if pos then pos = add_fixed(tree, f.proxy_kind, t, pos, 1) end
  if pos then pos = add_string(tree, f.proxy_host, t, pos) end
  if pos then pos = add_fixed(tree, f.proxy_port, t, pos, 4, true) end
  if not pos then return "login (cut short)" end
  local what = "login" .. ((user and user ~= "") and (" of " .. user) or "")
  if code == LOGIN then
    if pos + 8 <= t:len() then
      tree:add(f.resume, t(pos, 8))
      local s = t(pos, 8):uint64()
      if s ~= UInt64(0xffffffff, 0xffffffff) and s ~= UInt64(0) then what = what .. ", resume after " .. tostring(s) end
    end
    return what
  end
  if code == LIST_LOGIN and pos >= t:len() then return what .. " for a query session" end
  local request = code == LIST_LOGIN and "subscription list" or (code_names[code] or ("request " .. code))
  return what .. " carrying " .. request .. ": " .. add_request(tree, code, t, pos, true)
end

-- The body of one frame, already expanded, by direction and code.
local function add_body(tree, st, client, code, t)
  if client then
    if not st.login_seen then
      st.login_seen = true
      st.login_code = code
      return add_login(tree, st, code, t)
    end
    if code == DELETE_SUB and t:len() == 8 and strlen(t, 0) == 7 and t(0, 7):string() == "#@FFFFF" then
      tree:add(f.heartbeat, t(0, 8), "#@FFFFF")
      return "heartbeat"
    end
    return (code_names[code] or ("command " .. code)) .. ": " .. add_request(tree, code, t, 0, false)
  end
  if code == PUSH then return "quote push, " .. add_items(tree, t, 0, true) end
  if code == QUERY or (code == LOGIN_OK and st.login_code == QUERY) then
    return "quote query reply, " .. add_items(tree, t, 0, false)
  end
  if code == KLINE or (code == LOGIN_OK and st.login_code == KLINE) then
    return "K-line reply, " .. add_kline_reply(tree, t, 0)
  end
  local name = code_names[code] or ((code ~= LOGIN_OK and st.login_seen and not st.answered) and "login refused" or nil)
  st.answered = st.answered or code == LOGIN_OK
  return (name or ("reply " .. code)) .. " " .. add_text_or_bytes(tree, t, 0)
end

-- ---------------------------------------------------------------------------------------------
-- Frames

local function header_int(t, pos, big)
  if big then return t(pos, 4):int() end
  return t(pos, 4):le_int()
end

-- Bytes of the frame starting at offset (19 for an empty frame), or nil with the reason.
local function frame_size(t, offset)
  local big = t(offset + H.byte_order[1], 1):uint() == 1
  local total = header_int(t, offset + H.total[1], big)
  if total > MAX_FRAME then return nil, total end
  if total <= HEAD then return HEAD, total end
  return total, total
end

local function dissect_frame(t, pinfo, tree, st, size)
  local compression = t(H.compression[1], 1):uint()
  local big = t(H.byte_order[1], 1):uint() == 1
  local code = header_int(t, H.code[1], big)
  local total = header_int(t, H.total[1], big)
  local expanded = header_int(t, H.expanded[1], big)
  local ft = tree:add(vq, t(0, size))
  local ht = ft:add(t(0, HEAD), "Header")
  local add = big and ht.add or ht.add_le
  ht:add(f.compression, t(H.compression[1], H.compression[2]))
  ht:add(f.byte_order, t(H.byte_order[1], H.byte_order[2]))
  ht:add(f.lzma_props, t(H.lzma_props[1], H.lzma_props[2]))
  add(ht, f.code, t(H.code[1], H.code[2]))
  add(ht, f.total, t(H.total[1], H.total[2]))
  add(ht, f.expanded, t(H.expanded[1], H.expanded[2]))
  if not st.client_addr then
    -- The first frame of a conversation: the client's login, unless the capture began later.
    if pinfo.dst_port == vq.prefs.port then
      set_client(st, pinfo.src, pinfo.src_port)
    elseif pinfo.src_port == vq.prefs.port or code == LOGIN_OK or code == PUSH or code == DATA_PUSH then
      set_client(st, pinfo.dst, pinfo.dst_port)
      st.login_seen = true
    else
      set_client(st, pinfo.src, pinfo.src_port)
    end
  end
  local client = from_client(st, pinfo)
  local summary
  if total <= HEAD then
    summary = (code_names[code] or ("code " .. code)) .. ": empty frame"
  elseif compression == 0 then
    summary = add_body(ft, st, client, code, t(HEAD, size - HEAD):tvb())
  elseif compression == 2 then
    ft:add(f.compressed, t(HEAD, size - HEAD))
    ft:add_proto_expert_info(ef_lzma, string.format("LZMA body: %d bytes, %d expanded", size - HEAD, expanded - HEAD))
    summary = string.format("%s: LZMA body of %d bytes (%d expanded)", code_names[code] or ("code " .. code),
      size - HEAD, expanded - HEAD)
  else
    ft:add(f.compressed, t(HEAD, size - HEAD))
    local plain = t(HEAD, size - HEAD):uncompress("zlib body")
    if plain then
      summary = add_body(ft, st, client, code, plain:tvb())
    else
      ft:add_proto_expert_info(ef_zlib)
      summary = (code_names[code] or ("code " .. code)) .. ": zlib body that does not expand"
    end
  end
  local packing = compression == 0 and "" or (compression == 2 and " [LZMA]" or " [zlib]")
  summary = (client and "> " or "< ") .. summary .. packing
  ft:append_text(": " .. summary)
  return summary
end

function vq.dissector(tvb, pinfo, tree)
  local len = tvb:len()
  local offset = 0
  local st = stream_state(pinfo)
  local summaries = {}
  while offset < len do
    local rest = len - offset
    if rest < HEAD then
      pinfo.desegment_offset = offset
      pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
      break
    end
    local size, total = frame_size(tvb, offset)
    if not size then
      local item = tree:add(vq, tvb(offset, rest))
      item:add_proto_expert_info(ef_length, "total length " .. total .. " is beyond 64 MiB")
      summaries[#summaries + 1] = "frame of impossible length " .. total
      offset = len
      break
    end
    if rest < size then
      pinfo.desegment_offset = offset
      pinfo.desegment_len = size - rest
      break
    end
    summaries[#summaries + 1] = dissect_frame(tvb(offset, size):tvb(), pinfo, tree, st, size)
    offset = offset + size
  end
  if #summaries > 0 then
    pinfo.cols.protocol = "VEXAQUOTE"
    pinfo.cols.info = table.concat(summaries, "; ")
  end
  return len
end

-- A frame header that the protocol could have sent: known packing and byte order, zero LZMA
-- properties unless LZMA, a sane length and a known function code.
local function heuristic(tvb, pinfo, tree)
  if tvb:len() < HEAD then return false end
  local compression, order = tvb(H.compression[1], 1):uint(), tvb(H.byte_order[1], 1):uint()
  if compression > 2 or order > 1 then return false end
  local props = H.lzma_props[1]
  if compression ~= 2 and (tvb(props, 4):uint() ~= 0 or tvb(props + 4, 1):uint() ~= 0) then return false end
  local big = order == 1
  local total, expanded = header_int(tvb, H.total[1], big), header_int(tvb, H.expanded[1], big)
  if total < HEAD or total > MAX_FRAME then return false end
  if compression == 0 and expanded ~= 0 and expanded ~= total then return false end
  if compression ~= 0 and (expanded < HEAD or expanded > MAX_FRAME) then return false end
  if not code_names[header_int(tvb, H.code[1], big)] then return false end
  pinfo.conversation = vq
  vq.dissector(tvb, pinfo, tree)
  return true
end

local registered_port = 0
local function register_port()
  local tcp = DissectorTable.get("tcp.port")
  if registered_port ~= 0 then tcp:remove(registered_port, vq) end
  if vq.prefs.port ~= 0 then tcp:add(vq.prefs.port, vq) end
  registered_port = vq.prefs.port
end

function vq.prefs_changed()
  register_port()
end

function vq.init()
  streams = {}
end

register_port()
vq:register_heuristic("tcp", heuristic)
