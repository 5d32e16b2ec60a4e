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
local MAGIC_BYTES = "\018\052\086\120"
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

-- Everything is decided on the first pass through the capture, in frame
-- order, and written down per frame; later passes (tshark -2, Wireshark when
-- a frame is selected) only read it back. The first pass needs to know the
-- connection a segment belongs to; later passes never do.
--
-- First pass: direction key (addresses and ports, in the order of sending) ->
--   { conv, peer, started, last_frame, pending = {id -> message record},
--   synced, cut = call record } where conv = { server = direction that sent
--   the acceptance byte,
--   tentative and rejected for a conversation the heuristic took on trust }.
-- Every pass: frame number -> call record of TCP's first call for the frame,
--   with `next` for the calls after it (a reassembled message, then the rest
--   of the segment). A call record holds what the first pass found at the
--   start of the call (acceptance, synced), where it resumed after lost
--   bytes (resync), a message it waited for in vain (cut), and the message
--   records by offset: { t (ns), frame, answer, request, latency (ns), server }.
-- Messages cut short: frame number -> { have, need } of a message whose
-- last bytes arrived in that frame and that TCP never completed.
local directions = {}
local frames = {}
local cuts = {}

function quor.init()
  directions, frames, cuts = {}, {}, {}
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

local function direction_of(pinfo)
  local src, dst = tostring(pinfo.src), tostring(pinfo.dst)
  local key = src .. ":" .. pinfo.src_port .. ">" .. dst .. ":" .. pinfo.dst_port
  local dir = directions[key]
  if dir == nil then
    local conv = {}
    dir = { conv = conv, pending = {}, synced = true, started = false }
    local peer = { conv = conv, pending = {}, synced = true, started = false, peer = dir }
    dir.peer = peer
    directions[key] = dir
    directions[dst .. ":" .. pinfo.dst_port .. ">" .. src .. ":" .. pinfo.src_port] = peer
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
-- acceptance byte already; so is the server's 0x01
-- that opens a new connection on the same addresses and ports, unless what
-- follows is a header or the start of the answer to a pending request.
local function opens_conversation(raw, dir)
  local header = #raw >= AT.magic + 4 and plausible(raw, 1)
  if not dir.started then return not header and dir.conv.server == nil end
  if dir.conv.server ~= dir or header then return false end
  if #raw >= AT.id + 4 and dir.peer.pending[be32(raw, AT.id)] ~= nil then return false end
  return true
end

-- A new connection on the addresses and ports of an old one: the server's
-- side starts afresh, and of the client's requests only those sent since the
-- server last spoke can belong to it.
local function restart(dir)
  local client = dir.peer
  local kept = {}
  for id, rec in pairs(client.pending) do
    if rec.frame > dir.last_frame then kept[id] = rec end
  end
  client.pending = kept
  dir.pending, dir.synced, dir.cut = {}, true, nil
end

-- Pairs a message with an earlier one from the other side that has the same id
-- (first pass), then shows what is known of the pair.
local function pair(pinfo, t, rec, id, dir)
  if dir ~= nil then
    local now = frame_ns(pinfo)
    local request = dir.peer.pending[id]
    if request ~= nil then
      dir.peer.pending[id] = nil
      request.answer = pinfo.number
      rec.request = request.frame
      rec.latency = now - request.t
    else
      rec.frame, rec.t, rec.server = pinfo.number, now, dir.conv.server == dir
      dir.pending[id] = rec
    end
  end
  if t == nil then return end
  if rec.request ~= nil then
    t:add(f.request_in, rec.request):set_generated()
    local secs = math.floor(rec.latency / 1e9)
    t:add(f.time, NSTime(secs, rec.latency - secs * 1e9)):set_generated()
  elseif rec.answer ~= nil then
    t:add(f.response_in, rec.answer):set_generated()
  elseif pinfo.visited and not rec.server then
    -- Only once the whole capture has been read is a missing answer known.
    t:add_proto_expert_info(e.no_reply)
  end
end

-- The Info column collects every message of a frame, over all of TCP's calls.
local info_parts = 0

local function info(pinfo, text)
  if info_parts == 0 then
    pinfo.cols.info = text
  else
    pinfo.cols.info:append(", " .. text)
  end
  info_parts = info_parts + 1
end

-- The layout as flat arrays, walked on every message.
local layout_field, layout_at, layout_size, layout_app = {}, {}, {}, {}
for i, entry in ipairs(LAYOUT) do
  layout_field[i], layout_at[i], layout_size[i], layout_app[i] = f[entry[1]], entry[2], entry[3], entry[1] == "app"
end
local layout_count = #LAYOUT

-- The header's items under `t`; returns those of len, status and magic, the
-- fields that expert items may point at.
local function add_header(t, tvb, offset)
  local len_item, status_item, magic_item
  for i = 1, layout_count do
    local range = tvb:range(offset + layout_at[i], layout_size[i])
    local field = layout_field[i]
    local item = t:add(field, range)
    if layout_app[i] then
      t:add(f.unused, range):set_hidden()
    elseif field == f.len then
      len_item = item
    elseif field == f.status then
      status_item = item
    elseif field == f.magic then
      magic_item = item
    end
  end
  return len_item, status_item, magic_item
end

-- One message at `offset`. Returns the bytes it took, or minus the bytes still
-- missing, or 0 when its header is not plausible (nil, and nothing shown, in a
-- conversation that the heuristic took on trust).
local function dissect_message(tvb, pinfo, tree, offset, available, call, dir)
  -- A header in pieces is taken with the whole of the next segment: TCP
  -- cannot be asked for a second piece of the same segment.
  if available < HEADER_LEN then return -DESEGMENT_ONE_MORE_SEGMENT end
  local raw = tvb:raw(offset, HEADER_LEN)
  local len = be32(raw, AT.len)
  local magic_ok = raw:sub(AT.magic + 1, AT.magic + 4) == MAGIC_BYTES
  local size = HEADER_LEN + len
  local good = magic_ok and len <= MAX_PAYLOAD
  if good and available < size then return available - size end

  local cmd = raw:byte(AT.cmd + 1) * 256 + raw:byte(AT.cmd + 2)
  local id = be32(raw, AT.id)
  if not good then
    if dir ~= nil and dir.conv.tentative then return nil end
    if tree ~= nil then
      local t = tree:add(quor, tvb:range(offset, HEADER_LEN))
      local len_item, _, magic_item = add_header(t, tvb, offset)
      if not magic_ok then
        magic_item:add_proto_expert_info(e.bad_magic)
      else
        len_item:add_proto_expert_info(e.too_long, string.format("len %d is over the limit of %d bytes", len,
                                                                  MAX_PAYLOAD))
      end
    end
    info(pinfo, "[Malformed quor message]")
    return 0
  end

  local rec = call[offset]
  if dir ~= nil then
    rec = {}
    call[offset] = rec
  end
  local text = string.format("cmd=0x%04x id=0x%08x len=%d", cmd, id, len)
  info(pinfo, text)
  local t = nil
  if tree ~= nil then
    t = tree:add(quor, tvb:range(offset, size))
    t:append_text(", " .. text)
    local _, status_item = add_header(t, tvb, offset)
    local status = raw:byte(AT.status + 1)
    if status ~= 0 then status_item:add_proto_expert_info(e.error_status, "Error status " .. status) end
  end
  if rec ~= nil then pair(pinfo, t, rec, id, dir) end

  if len > 0 then
    local body = tvb:range(offset + HEADER_LEN, len)
    if t ~= nil then t:add(f.payload, body) end
    local sub = cmd_table:get_dissector(cmd)
    if sub ~= nil then sub:call(body:tvb(), pinfo, tree) end
  end
  return size
end

-- Where the next plausible header after a lost one starts, first pass: its
-- magic at its place, len within the limit and, on the server's side, the id
-- of a pending request when there is one. nil when the bytes hold none.
local function find_header(tvb, from, total, dir)
  local raw = tvb:raw(from, total - from)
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

-- The record of this call of TCP's for the frame: found on later passes,
-- made on the first. `first` tells whether the call is the frame's first.
local function call_record(pinfo, tvb, total, visited)
  local key = tvb:offset() * 4194304 + total
  local head = frames[pinfo.number]
  local call = head
  while call ~= nil and call.key ~= key do call = call.next end
  if call == nil and not visited then
    call = { key = key }
    if head == nil then
      frames[pinfo.number] = call
      head = call
    else
      call.next, head.next = head.next, call
    end
  end
  return call, call == head
end

local function dissect(tvb, pinfo, tree)
  local total = tvb:len()
  if total == 0 then return 0 end
  local visited = pinfo.visited
  local dir = nil
  if not visited then
    dir = direction_of(pinfo)
    if dir.conv.rejected then return 0 end
  end
  local call, first = call_record(pinfo, tvb, total, visited)
  if call == nil or call.rejected then return 0 end -- not taken on the first pass
  if first then info_parts = 0 end
  pinfo.cols.protocol = "quor"

  if dir ~= nil then
    local conv = dir.conv
    -- TCP calls again only with more of a message it waited for.
    if dir.cut ~= nil then cuts[dir.cut] = nil end
    dir.cut = nil
    if tvb:range(0, 1):uint() == ACCEPTANCE
        and opens_conversation(tvb:raw(0, math.min(total, HEADER_LEN)), dir) then
      if dir.started then restart(dir) end
      conv.server = dir
      call.acceptance = true
    end
    dir.started, dir.last_frame = true, pinfo.number
    call.synced = dir.synced
  end

  local offset = 0
  if call.acceptance then
    if tree ~= nil then
      local t = tree:add(quor, tvb:range(0, 1))
      t:add(f.acceptance, tvb:range(0, 1))
      t:append_text(", acceptance byte")
    end
    info(pinfo, "acceptance byte")
    offset = 1
  end

  local synced = call.synced
  local lost = offset -- where the bytes to skip start
  while offset < total do
    if not synced then
      local to = nil
      if dir ~= nil then
        to = find_header(tvb, offset, total, dir)
        call.resync = call.resync or {}
        call.resync[offset] = to or false
      elseif call.resync ~= nil then
        to = call.resync[offset] or nil
      end
      skip(tree, tvb, lost, to or total)
      if to == nil then break end
      offset, synced = to, true
    end
    local available = total - offset
    local result = dissect_message(tvb, pinfo, tree, offset, available, call, dir)
    if result == nil then
      -- The heuristic took the conversation on a lone acceptance byte: not quor after all.
      dir.conv.rejected = true
      call.rejected = true
      return 0
    elseif result == 0 then
      synced, lost = false, offset
      offset = offset + 1
    elseif result < 0 then
      local missing = -result
      if dir ~= nil then
        -- Until TCP calls again with more, the message counts as cut short.
        local need = missing == DESEGMENT_ONE_MORE_SEGMENT and HEADER_LEN or available + missing
        cuts[pinfo.number] = { have = available, need = need }
        dir.cut = pinfo.number
      end
      -- A short rest comes a segment at a time, so that a message cut short
      -- is known with every byte it got; a long one in one piece.
      if missing <= 65536 then missing = DESEGMENT_ONE_MORE_SEGMENT end
      pinfo.desegment_offset = offset
      pinfo.desegment_len = missing
      if dir ~= nil then dir.synced = true end
      return total
    else
      offset = offset + result
      if dir ~= nil then dir.conv.tentative = nil end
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

-- A message cut short is known only once the capture has been read, and TCP
-- hands a later pass no incomplete message: the expert item goes on the frame
-- by a post-dissector.
local cut_short = Proto("quor.cut_short", "quor message cut short")

function cut_short.dissector(tvb, pinfo, tree)
  local cut = cuts[pinfo.number]
  if cut == nil or not pinfo.visited or tree == nil then return end
  tree:add(quor, tvb:range(0, 0)):add_proto_expert_info(e.cut_short,
      string.format("message cut short: %d of %d bytes", cut.have, cut.need))
end

register_postdissector(cut_short)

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
