-- Wireshark dissector for quor messages over TCP: the acceptance byte, then
-- framed messages (a 44-byte big-endian header and `len` payload bytes).
--
-- Load it for one run:   tshark -X lua_script:quor.lua -r capture.pcapng
-- or for good:           copy it into the personal Lua plugin folder (see quor(1)).
--
-- Written for Lua 5.2 (Wireshark 4.0 and later); uses no operators of later Lua.

local HEADER_LEN = 44
local MAX_MESSAGE = 0x100000
local MAX_PAYLOAD = MAX_MESSAGE - HEADER_LEN
local MAGIC = 0x12345678
local MAGIC_BYTES = string.char(math.floor(MAGIC / 0x1000000) % 256, math.floor(MAGIC / 0x10000) % 256,
                                math.floor(MAGIC / 0x100) % 256, MAGIC % 256)
local ACCEPTANCE = 0x01
local DEFAULT_PORT = 20821 -- where `quor monitor --pcap` puts a Unix-domain server

-- The header, field by field: name, offset, size. Every offset the dissector
-- reads comes from here (AT below); "app" bytes are left to the applications.
local LAYOUT = {
  { "cmd", 0, 2 }, { "app", 2, 1 }, { "src", 3, 1 }, { "app", 4, 1 }, { "dst", 5, 1 }, { "dest", 6, 1 },
  { "app", 7, 7 }, { "status", 14, 1 }, { "app", 15, 5 }, { "len", 20, 4 }, { "id", 24, 4 },
  { "thread", 28, 8 }, { "magic", 36, 4 }, { "flags", 40, 4 },
}
local AT = {}
for _, entry in ipairs(LAYOUT) do
  if AT[entry[1]] == nil then AT[entry[1]] = entry[2] end
end

local quor = Proto("quor", "quor messages")

local f = {
  acceptance = ProtoField.uint8("quor.acceptance", "Acceptance byte", base.HEX),
  cmd = ProtoField.uint16("quor.cmd", "Command", base.HEX),
  src = ProtoField.uint8("quor.src", "Source", base.DEC),
  dst = ProtoField.uint8("quor.dst", "Destination", base.DEC),
  dest = ProtoField.uint8("quor.dest", "Dest", base.DEC),
  status = ProtoField.uint8("quor.status", "Status", base.DEC),
  len = ProtoField.uint32("quor.len", "Payload length", base.DEC),
  id = ProtoField.uint32("quor.id", "Message id", base.HEX),
  thread = ProtoField.uint64("quor.thread", "Requesting thread", base.HEX),
  magic = ProtoField.uint32("quor.magic", "Magic", base.HEX),
  flags = ProtoField.uint32("quor.flags", "Flags", base.HEX),
  payload = ProtoField.bytes("quor.payload", "Payload"),
  app = ProtoField.bytes("quor.app", "Bytes for the application"),
  -- The old name of quor.app, kept (hidden) for filters written before it; goes in the next release.
  unused = ProtoField.bytes("quor.unused", "Bytes for the application (old name of quor.app)"),
  request_in = ProtoField.framenum("quor.request_in", "Request in", base.NONE, frametype.REQUEST, nil,
                                   "The frame that carried the request this message answers"),
  response_in = ProtoField.framenum("quor.response_in", "Response in", base.NONE, frametype.RESPONSE, nil,
                                    "The frame that carried the answer to this request"),
  time = ProtoField.relative_time("quor.time", "Time", "Time from the request to this answer"),
  undecoded = ProtoField.bytes("quor.undecoded", "Skipped bytes"),
}
quor.fields = {
  f.acceptance, f.cmd, f.src, f.dst, f.dest, f.status, f.len, f.id, f.thread, f.magic, f.flags,
  f.payload, f.app, f.unused, f.request_in, f.response_in, f.time, f.undecoded,
}

local e = {
  bad_magic = ProtoExpert.new("quor.bad_magic", "Wrong magic: decoding goes on at the next plausible header",
                              expert.group.MALFORMED, expert.severity.ERROR),
  too_long = ProtoExpert.new("quor.len_over_limit", "len over the limit", expert.group.MALFORMED,
                             expert.severity.ERROR),
  error_status = ProtoExpert.new("quor.error_status", "Error status", expert.group.RESPONSE_CODE,
                                 expert.severity.NOTE),
  no_reply = ProtoExpert.new("quor.no_reply", "Request without a reply in the capture", expert.group.SEQUENCE,
                             expert.severity.WARN),
  skipped = ProtoExpert.new("quor.skipped", "Bytes skipped to the next plausible header", expert.group.SEQUENCE,
                            expert.severity.WARN),
  cut_short = ProtoExpert.new("quor.cut_short", "Message cut short by the end of the connection",
                              expert.group.MALFORMED, expert.severity.WARN),
}
quor.experts = { e.bad_magic, e.too_long, e.error_status, e.no_reply, e.skipped, e.cut_short }

quor.prefs.port = Pref.uint("TCP port", DEFAULT_PORT, "TCP port of quor servers (0: heuristics and Decode As only)")

-- A dissector for one command's payload registers itself here, e.g.
--   DissectorTable.get("quor.cmd"):add(0x0102, my_proto)
local cmd_table = DissectorTable.new("quor.cmd", "quor command", ftypes.UINT16, base.HEX, quor)

-- Methods looked up once: a method called through a Wireshark object goes
-- through its class's index function on every call.
local add, set_hidden, set_generated, append_text = TreeItem.add, TreeItem.set_hidden, TreeItem.set_generated,
    TreeItem.append_text
local range_of, raw_of = Tvb.range, Tvb.raw
local byte = string.byte

-- What a call knows of its frame, read once per call: each read of a pinfo
-- attribute, and each pinfo.cols, makes a new Wireshark object. Set by
-- dissect before it decodes anything.
local frame_number, frame_visited, frame_cols, frame_shown = 0, false, nil, false

-- Everything is decided on the first pass through the capture, in frame
-- order, and written down per frame; later passes (tshark -2, Wireshark when
-- a frame is selected) only read it back. The first pass needs to know the
-- connection a segment belongs to; later passes never do.
--
-- First pass: direction key (addresses and ports, in the order of sending) ->
--   { conv, peer, started, last_frame, pending = {id -> message number},
--   synced, cut = frame number } where conv = { server = the direction that
--   sent the acceptance byte, tentative and rejected for a conversation that
--   the heuristic took on trust }.
-- Every pass, TCP's first call for a frame in `frames` below: the call's key
--   (where its bytes lie, how many), and its state: the number of its first
--   message times 4, plus 2 when it starts in step with the messages, plus 1
--   when it starts with the acceptance byte. TCP's further calls for the
--   frame (a reassembled message, then the rest of the segment) are in
--   more_calls. Messages are numbered in the order of the first pass; in
--   `messages`, their frame, time and partner.
local directions = {}
local by_stream = {} -- TCP's stream number and side -> direction, as below
local more_calls = {}
local resyncs = {}  -- "frame:key:offset" -> where decoding resumed, false for nowhere
local rejected = {} -- frame -> { key -> true }: given back, not quor after all
local msg_count = 0
-- Messages cut short: frame number -> { have, need } of a message whose
-- last bytes arrived in that frame and that TCP never completed.
local cuts = {}
-- Dissectors of the quor.cmd table by command, false for none.
local subdissectors = {}

-- Records of numbers, one per frame or per message, kept outside Lua's heap
-- in a ByteArray, each number as 14 hex digits (any whole number Lua holds
-- exactly fits).
--
-- Lua's collector starts a cycle whenever its heap has doubled, and the tree
-- items and ranges a frame makes (Wireshark objects, two allocations each)
-- all become garbage at once. With the records in the heap it grew by tens
-- of megabytes over a large capture, and so did the garbage between cycles:
-- sweeping it, long out of the processor's caches, cost more than all the
-- rest of the dissector. Kept small, the heap keeps the garbage close.
--
-- Only the chunk of records being written is a Lua table; writing past it
-- moves it into the array. A record written once its chunk has moved (a
-- request answered late) is patched in place; reads of moved chunks go
-- through a cache of the last two.
local RECORD_CHUNK = 1024
local DIGITS = 14
local format, unpack = string.format, table.unpack or unpack

local function new_records(fields)
  return { fields = fields, width = fields * DIGITS, chunk_format = string.rep("%014x", fields * RECORD_CHUNK),
           bytes = ByteArray.new("", true), base = 0, buf = {}, chunk_a = -1, raw_a = "", chunk_b = -1, raw_b = "" }
end

-- One format for the whole chunk: a string per record, then their
-- concatenation, was hundreds of allocations of all sizes, each flush.
local function move_chunk(r, n)
  local buf, count = r.buf, r.fields * RECORD_CHUNK
  for i = 1, count do
    if buf[i] == nil then buf[i] = 0 end
  end
  local chunk = format(r.chunk_format, unpack(buf, 1, count))
  local start = n - n % RECORD_CHUNK
  local gap = (start - r.base) / RECORD_CHUNK - 1
  if gap > 0 then chunk = chunk .. string.rep("0", gap * RECORD_CHUNK * r.width) end
  r.bytes:append(ByteArray.new(chunk, true))
  r.base, r.buf = start, {}
end

-- Where record `n` lies in the chunk being written, the chunk moved on first
-- when `n` is past it; negative for a record whose chunk has moved.
local function chunk_index(r, n)
  local i = n - r.base
  if i >= RECORD_CHUNK then
    move_chunk(r, n)
    i = n - r.base
  end
  return i
end

local function put(r, n, field, v)
  local i = chunk_index(r, n)
  if i >= 0 then
    r.buf[i * r.fields + field] = v
    return
  end
  local digits, at = format("%014x", v), n * r.width + (field - 1) * DIGITS
  for j = 1, DIGITS do
    r.bytes:set_index(at + j - 1, byte(digits, j))
  end
  local chunk = (n - n % RECORD_CHUNK) / RECORD_CHUNK
  if r.chunk_a == chunk then r.chunk_a = -1 end
  if r.chunk_b == chunk then r.chunk_b = -1 end
end

-- The whole record `n`: its two or three numbers.
local function put_record(r, n, a, b, c)
  local i = chunk_index(r, n)
  if i < 0 then
    put(r, n, 1, a)
    put(r, n, 2, b)
    if r.fields == 3 then put(r, n, 3, c) end
    return
  end
  local buf, at = r.buf, i * r.fields
  buf[at + 1], buf[at + 2] = a, b
  if r.fields == 3 then buf[at + 3] = c end
end

local function get(r, n, field)
  local i = n - r.base
  if i >= 0 then return r.buf[i * r.fields + field] or 0 end
  local chunk = (n - n % RECORD_CHUNK) / RECORD_CHUNK
  local raw
  if r.chunk_a == chunk then
    raw = r.raw_a
  elseif r.chunk_b == chunk then
    raw = r.raw_b
  else
    raw = r.bytes:raw(chunk * RECORD_CHUNK * r.width, RECORD_CHUNK * r.width)
    r.chunk_b, r.raw_b, r.chunk_a, r.raw_a = r.chunk_a, r.raw_a, chunk, raw
  end
  local at = (n - chunk * RECORD_CHUNK) * r.width + (field - 1) * DIGITS
  return tonumber(raw:sub(at + 1, at + DIGITS), 16)
end

-- The numbers of record `n` (and 0 for the third of a record of two).
local function get_record(r, n)
  local i = n - r.base
  if i >= 0 then
    local buf, at = r.buf, i * r.fields
    return buf[at + 1] or 0, buf[at + 2] or 0, buf[at + 3] or 0
  end
  if r.fields == 2 then return get(r, n, 1), get(r, n, 2), 0 end
  return get(r, n, 1), get(r, n, 2), get(r, n, 3)
end

-- A frame's record: its first call's key and state.
local CALL_KEY, CALL_STATE = 1, 2
-- A message's record: its frame, the time of its frame in nanoseconds (plus
-- NS_BIAS, as it is negative for a frame before the first), and its partner
-- (PEER_NONE: a request nothing answered; PEER_SERVER: an unpaired message of
-- the server's, where no answer is missing; else the partner's number plus 1).
-- Records are written and read whole; these two fields are also read or
-- patched alone.
local MSG_FRAME, MSG_PEER = 1, 3
-- Times are exact for 48 days either side of the first frame (frame_ns), so
-- that a biased one stays below 2^53, where every whole number is exact.
local NS_BIAS = 2 ^ 52
local PEER_NONE, PEER_SERVER = 0, 1
local frames, messages = new_records(2), new_records(3)

function quor.init()
  directions, by_stream, more_calls, resyncs, rejected, cuts, subdissectors = {}, {}, {}, {}, {}, {}, {}
  frames, messages, msg_count = new_records(2), new_records(3), 0
end

local function be32(s, at)
  local a, b, c, d = s:byte(at + 1, at + 4)
  return ((a * 256 + b) * 256 + c) * 256 + d
end

-- Whether `s` (raw bytes) holds at 1-based index `at` the start of a header
-- with the magic at its place and len within the limit; `s` must reach the magic.
local function plausible(s, at)
  return s:sub(at + AT.magic, at + AT.magic + 3) == MAGIC_BYTES and be32(s, at - 1 + AT.len) <= MAX_PAYLOAD
end

-- Keyed by the ports as one number, then by the addresses as one string:
-- a number made into a string costs a formatted print.
local function direction_by_addresses(pinfo, src_port, dst_port)
  local src, dst = tostring(pinfo.src), tostring(pinfo.dst)
  local by_addresses = directions[src_port * 65536 + dst_port]
  if by_addresses == nil then
    by_addresses = {}
    directions[src_port * 65536 + dst_port] = by_addresses
  end
  local key = src .. ">" .. dst
  local dir = by_addresses[key]
  if dir == nil then
    local conv = {}
    dir = { conv = conv, pending = {}, synced = true, started = false }
    local peer = { conv = conv, pending = {}, synced = true, started = false, peer = dir }
    dir.peer = peer
    by_addresses[key] = dir
    local back = directions[dst_port * 65536 + src_port]
    if back == nil then
      back = {}
      directions[dst_port * 65536 + src_port] = back
    end
    back[dst .. ">" .. src] = peer
  end
  return dir
end

-- The addresses are two Wireshark objects and two strings a segment; where
-- the tree has TCP's stream number, it leads to the direction found by
-- them the first time. (A pass without a tree, such as the first of tshark
-- -2, has no fields to read.) By stream number times 2, plus 1 for the side
-- of the higher port; not for a stream inside another, nor equal ports.
local tcp_stream = Field.new("tcp.stream")

local function direction_of(pinfo)
  local src_port, dst_port = pinfo.src_port, pinfo.dst_port
  local stream, inner = tcp_stream()
  if stream == nil or inner ~= nil or src_port == dst_port then
    return direction_by_addresses(pinfo, src_port, dst_port)
  end
  local key = stream.value * 2 + (src_port < dst_port and 0 or 1)
  local dir = by_stream[key]
  if dir == nil then
    dir = direction_by_addresses(pinfo, src_port, dst_port)
    by_stream[key] = dir
  end
  return dir
end

-- A frame's time in whole nanoseconds. rel_ts holds a frame's seconds and
-- nanoseconds as one double, exact to the nanosecond for 48 days from the
-- first frame; the rounding recovers the integers, whose differences are exact.
local function frame_ns(pinfo)
  return math.floor(pinfo.rel_ts * 1e9 + 0.5)
end

-- Whether a segment that starts with 0x01 at a message boundary is the
-- server's acceptance byte, first pass: the first byte of a direction is,
-- whatever follows it, unless it starts a header or the other side sent the
-- acceptance byte already; so is the server's 0x01 that opens a new
-- connection on the same addresses and ports, unless what follows is a header
-- or the start of the answer to a pending request.
local function opens_conversation(raw, dir)
  if dir.started and dir.conv.server ~= dir then return false end
  local header = #raw >= AT.magic + 4 and plausible(raw, 1)
  if not dir.started then return not header and dir.conv.server == nil end
  if header then return false end
  if #raw >= AT.id + 4 and dir.peer.pending[be32(raw, AT.id)] ~= nil then return false end
  return true
end

-- A new connection on the addresses and ports of an old one: the server's
-- side starts afresh, and of the client's requests only those sent since the
-- server last spoke can belong to it.
local function restart(dir)
  local client = dir.peer
  local kept = {}
  for id, m in pairs(client.pending) do
    if get(messages, m, MSG_FRAME) > dir.last_frame then kept[id] = m end
  end
  client.pending = kept
  dir.pending, dir.synced, dir.cut = {}, true, nil
end

-- Numbers message `m` and pairs it with an earlier one from the other side
-- that has the same id (first pass), then shows what is known of the pair.
local function pair(pinfo, t, m, id, dir)
  local peer, ns
  if dir ~= nil then
    msg_count = m
    ns = frame_ns(pinfo) + NS_BIAS
    local request = dir.peer.pending[id]
    if request ~= nil then
      dir.peer.pending[id] = nil
      put(messages, request, MSG_PEER, m + 1)
      peer = request + 1
    else
      peer = dir.conv.server == dir and PEER_SERVER or PEER_NONE
      dir.pending[id] = m
    end
    put_record(messages, m, frame_number, ns, peer)
    if t == nil then return end
  else
    if t == nil then return end
    local frame
    frame, ns, peer = get_record(messages, m)
    if frame ~= frame_number then return end
  end
  if peer == PEER_NONE then
    -- Only once the whole capture has been read is a missing answer known.
    if frame_visited then t:add_proto_expert_info(e.no_reply) end
  elseif peer ~= PEER_SERVER then
    peer = peer - 1
    local peer_frame, peer_ns = get_record(messages, peer)
    if peer < m then
      set_generated(add(t, f.request_in, peer_frame))
      local latency = ns - peer_ns
      local secs = math.floor(latency / 1e9)
      set_generated(add(t, f.time, NSTime(secs, latency - secs * 1e9)))
    else
      set_generated(add(t, f.response_in, peer_frame))
    end
  end
end

-- The Info column collects every message of a frame, over all of TCP's calls.
local info_parts = 0

local function info(text)
  if info_parts == 0 then
    frame_cols.info = text
  else
    frame_cols.info:append(", " .. text)
  end
  info_parts = info_parts + 1
end

local unused_field = f.unused

local function get_len(item)
  return item.len
end

-- The header's items under `t`, by add_header(t, tvb, offset, raw, shared);
-- returns those of len, status and magic, the fields that expert items may
-- point at. `raw` holds the header's bytes.
--
-- Every item costs a Wireshark object, and every range another; they are
-- what the dissector spends most on. Where the tree is not shown (the
-- packet list, tshark's summary lines; tshark -T fields and -V show it),
-- where the bytes of an item lie is never seen: `shared`, when given, is one
-- range that the numbers' items share, given their values (the fields of at
-- most 4 bytes that are not the applications'). A shown tree (`shared` nil)
-- has each item on its own bytes.
--
-- quor.unused, the old name of quor.app, is a hidden twin of each quor.app
-- item. Where neither a filter nor a shown tree asks for it, Wireshark does
-- not add it, and gives back the item it was to go under: the first twin
-- tells whether the others are wanted (a twin really added covers its bytes).
--
-- Both ways are written out from LAYOUT once, here, as straight Lua: walking
-- the layout table on every message made the header a tenth dearer.
local function header_code(shared)
  local names = {}
  for i = 1, #LAYOUT do names[i] = "F" .. i end
  local code = { "local add, range_of, set_hidden, get_len, byte, be32, unused, fields = ...",
                 "local " .. table.concat(names, ", ") .. " = (table.unpack or unpack)(fields)",
                 "return function(t, tvb, o, raw, shared)", "  local r, twin, twins" }
  local first_app, kept = true, {}
  for i, entry in ipairs(LAYOUT) do
    local name, at, size = entry[1], entry[2], entry[3]
    local item = string.format("  local item%d = add(t, F%d, ", i, i)
    if shared and name ~= "app" and size <= 4 then
      local value = size == 1 and string.format("byte(raw, %d)", at + 1)
          or size == 2 and string.format("byte(raw, %d) * 256 + byte(raw, %d)", at + 1, at + 2)
          or string.format("be32(raw, %d)", at)
      code[#code + 1] = item .. "shared, " .. value .. ")"
    elseif name == "app" then
      code[#code + 1] = string.format("  r = range_of(tvb, o + %d, %d)", at, size)
      code[#code + 1] = item .. "r)"
      if first_app then
        code[#code + 1] = string.format("  twin = add(t, unused, r); twins = get_len(twin) == %d", size)
        code[#code + 1] = "  if twins then set_hidden(twin) end"
        first_app = false
      else
        code[#code + 1] = "  if twins then set_hidden(add(t, unused, r)) end"
      end
    else
      code[#code + 1] = item .. string.format("range_of(tvb, o + %d, %d))", at, size)
    end
    kept[name] = kept[name] or ("item" .. i)
  end
  code[#code + 1] = string.format("  return %s, %s, %s", kept.len, kept.status, kept.magic)
  code[#code + 1] = "end"
  return table.concat(code, "\n")
end

local header_fields = {}
for i, entry in ipairs(LAYOUT) do header_fields[i] = f[entry[1]] end
local function header_function(shared)
  local chunk = assert(load(header_code(shared), shared and "=quor header on one range" or "=quor header"))
  return chunk(add, range_of, set_hidden, get_len, byte, be32, unused_field, header_fields)
end
local add_header_shown, add_header_shared = header_function(false), header_function(true)

local function add_header(t, tvb, offset, raw, shared)
  if shared == nil then return add_header_shown(t, tvb, offset) end
  return add_header_shared(t, tvb, offset, raw, shared)
end

-- Message `m` at `offset`. Returns the bytes it took, or minus the bytes still
-- missing, or 0 when its header is not plausible (nil, and nothing shown, in a
-- conversation that the heuristic took on trust).
local function dissect_message(tvb, pinfo, tree, offset, available, m, dir, raw)
  -- A header in pieces is taken with the whole of the next segment: TCP
  -- cannot be asked for a second piece of the same segment.
  if available < HEADER_LEN then return -DESEGMENT_ONE_MORE_SEGMENT end
  if raw == nil then raw = raw_of(tvb, offset, HEADER_LEN) end
  local len = be32(raw, AT.len)
  local magic_ok = raw:sub(AT.magic + 1, AT.magic + 4) == MAGIC_BYTES
  local size = HEADER_LEN + len
  local good = magic_ok and len <= MAX_PAYLOAD
  if good and available < size then return available - size end

  local cmd_high, cmd_low = byte(raw, AT.cmd + 1, AT.cmd + 2)
  local cmd = cmd_high * 256 + cmd_low
  local id = be32(raw, AT.id)
  if not good then
    if dir ~= nil and dir.conv.tentative then return nil end
    if tree ~= nil then
      local t = add(tree, quor, range_of(tvb, offset, HEADER_LEN))
      local len_item, _, magic_item = add_header(t, tvb, offset, raw, nil)
      if not magic_ok then
        magic_item:add_proto_expert_info(e.bad_magic)
      else
        len_item:add_proto_expert_info(e.too_long, string.format("len %d is over the limit of %d bytes", len,
                                                                 MAX_PAYLOAD))
      end
    end
    info("[Malformed quor message]")
    return 0
  end

  local text = string.format("cmd=0x%04x id=0x%08x len=%d", cmd, id, len)
  info(text)
  local t = nil
  if tree ~= nil then
    local whole = range_of(tvb, offset, size)
    t = add(tree, quor, whole, "quor messages, " .. text)
    local _, status_item = add_header(t, tvb, offset, raw, not frame_shown and whole or nil)
    local status = byte(raw, AT.status + 1)
    if status ~= 0 then status_item:add_proto_expert_info(e.error_status, "Error status " .. status) end
  end
  pair(pinfo, t, m, id, dir)

  if len > 0 then
    local body = range_of(tvb, offset + HEADER_LEN, len)
    if t ~= nil then add(t, f.payload, body) end
    local sub = subdissectors[cmd]
    if sub == nil then
      sub = cmd_table:get_dissector(cmd) or false
      subdissectors[cmd] = sub
    end
    if sub then
      -- A subdissector of both a request and its answer needs to know which
      -- it has: a message is a request unless it answers one or came unpaired
      -- from the server.
      local peer = get(messages, m, MSG_PEER)
      pinfo.private["quor.direction"] = (peer == PEER_NONE or (peer ~= PEER_SERVER and peer - 1 > m)) and "request"
          or "reply"
      pinfo.private["quor.cmd"] = tostring(cmd)
      sub:call(body:tvb(), pinfo, tree)
    end
  end
  return size
end

-- Where the next plausible header after a lost one starts, first pass: its
-- magic at its place, len within the limit and, on the server's side, the id
-- of a pending request when there is one. nil when the bytes hold none.
local function find_header(tvb, from, total, dir)
  local raw = raw_of(tvb, from, total - from)
  local check_id = dir.conv.server == dir and next(dir.peer.pending) ~= nil
  local at = raw:find(MAGIC_BYTES, AT.magic + 1, true)
  while at ~= nil do
    local start = at - AT.magic
    if be32(raw, start - 1 + AT.len) <= MAX_PAYLOAD
        and (not check_id or dir.peer.pending[be32(raw, start - 1 + AT.id)] ~= nil) then
      return from + start - 1
    end
    at = raw:find(MAGIC_BYTES, at + 1, true)
  end
  return nil
end

local function skip(tree, tvb, from, to)
  if tree ~= nil then
    tree:add(quor, tvb:range(from, to - from)):add(f.undecoded, tvb:range(from, to - from))
        :add_proto_expert_info(e.skipped, string.format("%d bytes skipped to the next plausible header", to - from))
  end
end

-- A message cut short is known only once the capture has been read, and TCP
-- hands a later pass no incomplete message: the expert item goes on the frame
-- by a post-dissector. Wireshark calls a post-dissector for every frame of
-- every pass, which costs as much as a tenth of the dissector; so it is
-- registered only once the first pass finds a message still waiting for its
-- bytes, before any later pass can need it.
local cut_short = Proto("quor_cut_short", "quor message cut short")
local cut_short_registered = false

function cut_short.dissector(tvb, pinfo, tree)
  local cut = cuts[pinfo.number]
  if cut == nil or not pinfo.visited or tree == nil then return end
  tree:add(quor, tvb:range(0, 0)):add_proto_expert_info(e.cut_short,
      string.format("message cut short: %d of %d bytes", cut.have, cut.need))
end

local function note_cut(number, have, need)
  cuts[number] = { have = have, need = need }
  if not cut_short_registered then
    register_postdissector(cut_short)
    cut_short_registered = true
  end
end

-- Which of the frame's calls this is: 0 for the first, an index into
-- more_calls for a later one, nil for one the first pass never saw.
local function find_call(number, key)
  if get(frames, number, CALL_KEY) == key then return 0 end
  local more = more_calls[number]
  if more ~= nil then
    for i = 1, #more do
      if more[i].key == key then return i end
    end
  end
  return nil
end

local function dissect(tvb, pinfo, tree)
  local total = tvb:len()
  if total == 0 then return 0 end
  local number, visited = pinfo.number, pinfo.visited
  frame_number, frame_visited, frame_cols, frame_shown = number, visited, pinfo.cols, tree ~= nil and tree.visible
  -- A call is known by where its bytes lie and how many they are.
  local key = tvb:offset() * 4194304 + total
  local first_call, synced, acceptance, m
  local dir, head = nil, nil
  if visited then
    local i = find_call(number, key)
    if i == nil or (rejected[number] ~= nil and rejected[number][key]) then return 0 end
    first_call = i == 0
    if first_call then
      local state = get(frames, number, CALL_STATE)
      synced, acceptance, m = state % 4 >= 2, state % 2 == 1, math.floor(state / 4)
    else
      local call = more_calls[number][i]
      synced, acceptance, m = call.synced, call.acceptance, call.first
    end
  else
    dir = direction_of(pinfo)
    if dir.conv.rejected then return 0 end
    head = raw_of(tvb, 0, math.min(total, HEADER_LEN))
    acceptance = byte(head, 1) == ACCEPTANCE and opens_conversation(head, dir)
    if acceptance then
      if dir.started then restart(dir) end
      dir.conv.server = dir
    elseif dir.cut ~= nil then
      -- TCP calls again only with more of a message it waited for.
      cuts[dir.cut] = nil
    end
    dir.cut = nil
    dir.started, dir.last_frame = true, number
    synced, m = dir.synced, msg_count + 1
    first_call = get(frames, number, CALL_KEY) == 0
    if first_call then
      put_record(frames, number, key, m * 4 + (synced and 2 or 0) + (acceptance and 1 or 0))
    else
      local more = more_calls[number] or {}
      more_calls[number] = more
      more[#more + 1] = { key = key, synced = synced, acceptance = acceptance, first = m }
    end
  end
  if first_call then
    info_parts = 0
    frame_cols.protocol = "quor"
  end

  local offset = 0
  if acceptance then
    if tree ~= nil then
      local t = add(tree, quor, range_of(tvb, 0, 1))
      add(t, f.acceptance, range_of(tvb, 0, 1))
      append_text(t, ", acceptance byte")
    end
    info("acceptance byte")
    offset = 1
  end

  local lost = offset -- where the bytes to skip start
  while offset < total do
    if not synced then
      local to = nil
      local where = number .. ":" .. key .. ":" .. offset
      if dir ~= nil then
        to = find_header(tvb, offset, total, dir)
        resyncs[where] = to or false
      else
        to = resyncs[where] or nil
      end
      skip(tree, tvb, lost, to or total)
      if to == nil then break end
      offset, synced = to, true
    end
    local available = total - offset
    -- The first pass has the first header's bytes already.
    local result = dissect_message(tvb, pinfo, tree, offset, available, m, dir, offset == 0 and head or nil)
    if result == nil then
      -- The heuristic took the conversation on a lone acceptance byte: not quor after all.
      dir.conv.rejected = true
      local keys = rejected[number] or {}
      rejected[number] = keys
      keys[key] = true
      return 0
    elseif result == 0 then
      synced, lost = false, offset
      offset = offset + 1
    elseif result < 0 then
      local missing = -result
      if dir ~= nil then
        -- Until TCP calls again with more, the message counts as cut short.
        local need = missing == DESEGMENT_ONE_MORE_SEGMENT and HEADER_LEN or available + missing
        note_cut(number, available, need)
        dir.cut = number
      end
      -- A short rest comes a segment at a time, so that a message cut short
      -- is known with every byte it got; a long one in one piece.
      if missing <= 65536 then missing = DESEGMENT_ONE_MORE_SEGMENT end
      pinfo.desegment_offset = offset
      pinfo.desegment_len = missing
      if dir ~= nil then dir.synced = true end
      return total
    else
      offset, m = offset + result, m + 1
      if dir ~= nil and dir.conv.tentative then dir.conv.tentative = nil end
    end
  end
  if dir ~= nil then dir.synced = synced end
  return total
end

function quor.dissector(tvb, pinfo, tree)
  return dissect(tvb, pinfo, tree)
end

-- Recognises quor on any port: a header with the magic at its place and a
-- plausible len, possibly behind the acceptance byte; or, on trust, a segment
-- of the acceptance byte alone, which opens a conversation (the conversation
-- is given back when the first header after it is not plausible).
local function heuristic(tvb, pinfo, tree)
  if pinfo.visited then return false end
  local total = tvb:len()
  local tentative = false
  if total == 1 then
    if tvb:range(0, 1):uint() ~= ACCEPTANCE then return false end
    tentative = true
  else
    if total < HEADER_LEN then return false end
    local raw = tvb:raw(0, math.min(total, HEADER_LEN + 1))
    if not plausible(raw, 1) and not (raw:byte(1) == ACCEPTANCE and #raw > HEADER_LEN and plausible(raw, 2)) then
      return false
    end
  end
  local dir = direction_of(pinfo)
  if tentative then
    if dir.started and dir.conv.server ~= dir then return false end
    dir.conv.tentative = true
  end
  dir.conv.rejected = nil
  pinfo.conversation = quor
  return dissect(tvb, pinfo, tree) > 0
end

local tcp_port = DissectorTable.get("tcp.port")
local registered_port = 0

local function register_port(port)
  if registered_port ~= 0 then tcp_port:remove(registered_port, quor) end
  registered_port = port
  if port ~= 0 then tcp_port:add(port, quor) end
end

function quor.prefs_changed()
  if quor.prefs.port ~= registered_port then register_port(quor.prefs.port) end
end

register_port(DEFAULT_PORT)
tcp_port:add_for_decode_as(quor)
quor:register_heuristic("tcp", heuristic)
