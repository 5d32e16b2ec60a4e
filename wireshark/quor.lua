-- Wireshark dissector for quor messages over TCP: the acceptance byte, then
-- framed messages (a 44-byte big-endian header and `len` payload bytes).
--
-- Load it for one run:   tshark -X lua_script:quor.lua -r capture.pcapng
-- or for good:           copy it into the personal Lua plugin folder (see quor(1)).
--
-- Written for Lua 5.2 (Wireshark 3.x and 4.x); uses no operators of later Lua.

local HEADER_LEN = 44
local MAX_MESSAGE = 0x100000
local MAX_PAYLOAD = MAX_MESSAGE - HEADER_LEN
local MAGIC = 0x12345678
local MAGIC_OFFSET = 36
local ACCEPTANCE = 0x01
local DEFAULT_PORT = 20821 -- where `quor monitor --pcap` puts a Unix-domain server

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
  unused = ProtoField.bytes("quor.unused", "Bytes for the application"),
  request_in = ProtoField.framenum("quor.request_in", "Request in", base.NONE, frametype.REQUEST, nil,
                                   "The frame that carried the request this message answers"),
  response_in = ProtoField.framenum("quor.response_in", "Response in", base.NONE, frametype.RESPONSE, nil,
                                    "The frame that carried the answer to this request"),
  time = ProtoField.relative_time("quor.time", "Time", "Time from the request to this answer"),
  undecoded = ProtoField.bytes("quor.undecoded", "Not decoded"),
}
quor.fields = {
  f.acceptance, f.cmd, f.src, f.dst, f.dest, f.status, f.len, f.id, f.thread, f.magic, f.flags,
  f.payload, f.unused, f.request_in, f.response_in, f.time, f.undecoded,
}

local e = {
  bad_magic = ProtoExpert.new("quor.bad_magic", "Wrong magic: the rest of this direction is not decoded",
                              expert.group.MALFORMED, expert.severity.ERROR),
  too_long = ProtoExpert.new("quor.len_over_limit", "len over the limit: the rest of this direction is not decoded",
                             expert.group.MALFORMED, expert.severity.ERROR),
  error_status = ProtoExpert.new("quor.error_status", "Error status", expert.group.RESPONSE_CODE,
                                 expert.severity.NOTE),
  no_reply = ProtoExpert.new("quor.no_reply", "Request without a reply in the capture", expert.group.SEQUENCE,
                             expert.severity.WARN),
  skipped = ProtoExpert.new("quor.not_decoded", "Not decoded: an earlier frame of this direction was malformed",
                            expert.group.UNDECODED, expert.severity.NOTE),
}
quor.experts = { e.bad_magic, e.too_long, e.error_status, e.no_reply, e.skipped }

quor.prefs.port = Pref.uint("TCP port", DEFAULT_PORT, "TCP port of quor servers (0: heuristics and Decode As only)")

-- A dissector for one command's payload registers itself here, e.g.
--   DissectorTable.get("quor.cmd"):add(0x0102, my_proto)
local cmd_table = DissectorTable.new("quor.cmd", "quor command", ftypes.UINT16, base.HEX, quor)
local data = Dissector.get("data")

-- State built on the first pass through the capture and read on every pass:
-- which direction stopped being decodable and where, who sent the acceptance
-- byte, and the request/answer pairs found by message id.
local broken = {}     -- direction key -> frame number of the first malformed message
local first_data = {} -- direction key -> frame number of the direction's first bytes
local server_of = {}  -- connection key -> direction key of the side that sent the acceptance byte
local pending = {}    -- direction key .. id -> request record still waiting for an answer
local messages = {}   -- message key -> record {frame, time, answer, request, latency}

function quor.init()
  broken, first_data, server_of, pending, messages = {}, {}, {}, {}, {}
end

-- A connection is known by the addresses and ports of its two ends, a
-- direction by them in the order of sending. (Fields of other protocols, such
-- as tcp.stream, are not filled in on a first pass without a tree, so they
-- cannot be keys.)
local function direction_keys(pinfo)
  local from = tostring(pinfo.src) .. ":" .. pinfo.src_port
  local to = tostring(pinfo.dst) .. ":" .. pinfo.dst_port
  local connection = from < to and from .. " " .. to or to .. " " .. from
  return connection, from .. ">" .. to, to .. ">" .. from
end

local function header_ok(tvb, offset)
  return tvb:range(offset + MAGIC_OFFSET, 4):uint() == MAGIC
end

-- Pairs a message with an earlier one from the other side that has the same id
-- (first pass only), then shows what is known of the pair.
local function pair(pinfo, tree, id, connection, here, there)
  local key = pinfo.number .. ":" .. here .. ":" .. id
  if not pinfo.visited and messages[key] == nil then
    local record = { frame = pinfo.number, time = pinfo.rel_ts }
    local request = pending[there .. ":" .. id]
    if request ~= nil then
      pending[there .. ":" .. id] = nil
      request.answer = pinfo.number
      record.request = request.frame
      record.latency = pinfo.rel_ts - request.time
    else
      pending[here .. ":" .. id] = record
    end
    messages[key] = record
  end
  local record = messages[key]
  if record == nil then return end
  if record.request ~= nil then
    tree:add(f.request_in, record.request):set_generated()
    tree:add(f.time, NSTime(math.floor(record.latency), math.floor((record.latency % 1) * 1e9 + 0.5)))
        :set_generated()
  elseif record.answer ~= nil then
    tree:add(f.response_in, record.answer):set_generated()
  elseif pinfo.visited and server_of[connection] ~= here then
    -- Only once the whole capture has been read is a missing answer known.
    tree:add_proto_expert_info(e.no_reply)
  end
end

local info_frame = nil
local info_parts = 0

local function info(pinfo, text)
  if info_parts > 0 then pinfo.cols.info:append(", ") end
  pinfo.cols.info:append(text)
  info_parts = info_parts + 1
end

-- One message at `offset`. Returns the bytes it took, or minus the bytes still
-- missing, or 0 when the direction cannot be decoded from here on.
local function dissect_message(tvb, pinfo, tree, offset, connection, here, there)
  local available = tvb:len() - offset
  if available < HEADER_LEN then return -DESEGMENT_ONE_MORE_SEGMENT end
  local len = tvb:range(offset + 20, 4):uint()
  local magic_ok = header_ok(tvb, offset)
  local size = HEADER_LEN + len
  if magic_ok and len <= MAX_PAYLOAD and available < size then return available - size end

  local shown = HEADER_LEN
  if magic_ok and len <= MAX_PAYLOAD then shown = size end
  local t = tree:add(quor, tvb:range(offset, shown))
  local cmd = tvb:range(offset, 2):uint()
  t:add(f.cmd, tvb:range(offset, 2))
  t:add(f.unused, tvb:range(offset + 2, 1))
  t:add(f.src, tvb:range(offset + 3, 1))
  t:add(f.unused, tvb:range(offset + 4, 1))
  t:add(f.dst, tvb:range(offset + 5, 1))
  t:add(f.dest, tvb:range(offset + 6, 1))
  t:add(f.unused, tvb:range(offset + 7, 7))
  local status_item = t:add(f.status, tvb:range(offset + 14, 1))
  t:add(f.unused, tvb:range(offset + 15, 5))
  local len_item = t:add(f.len, tvb:range(offset + 20, 4))
  local id = tvb:range(offset + 24, 4):uint()
  t:add(f.id, tvb:range(offset + 24, 4))
  t:add(f.thread, tvb:range(offset + 28, 8))
  local magic_item = t:add(f.magic, tvb:range(offset + MAGIC_OFFSET, 4))
  t:add(f.flags, tvb:range(offset + 40, 4))

  if not magic_ok or len > MAX_PAYLOAD then
    if not magic_ok then
      magic_item:add_proto_expert_info(e.bad_magic)
    else
      len_item:add_proto_expert_info(e.too_long, string.format("len %d is over the limit of %d bytes", len,
                                                               MAX_PAYLOAD))
    end
    if not pinfo.visited and broken[here] == nil then broken[here] = pinfo.number end
    info(pinfo, "[Malformed quor message]")
    return 0
  end

  local status = tvb:range(offset + 14, 1):uint()
  if status ~= 0 then status_item:add_proto_expert_info(e.error_status, "Error status " .. status) end
  t:append_text(string.format(", cmd 0x%04x, id 0x%08x, len %d", cmd, id, len))
  info(pinfo, string.format("cmd=0x%04x id=0x%08x len=%d", cmd, id, len))
  pair(pinfo, t, id, connection, here, there)

  if len > 0 then
    local body = tvb:range(offset + HEADER_LEN, len)
    t:add(f.payload, body)
    local sub = cmd_table:get_dissector(cmd)
    if sub ~= nil then
      sub:call(body:tvb(), pinfo, tree)
    else
      data:call(body:tvb(), pinfo, tree)
    end
  end
  return size
end

function quor.dissector(tvb, pinfo, tree)
  local total = tvb:len()
  if total == 0 then return 0 end
  local connection, here, there = direction_keys(pinfo)
  pinfo.cols.protocol = "quor"
  if info_frame ~= pinfo.number then
    -- A frame may be handed over in parts (a reassembled message, then what
    -- follows it): its Info column collects every part.
    info_frame = pinfo.number
    info_parts = 0
    pinfo.cols.info = ""
  end

  local first_broken = broken[here]
  if first_broken ~= nil and pinfo.number > first_broken then
    local t = tree:add(quor, tvb:range(0, total))
    t:add(f.undecoded, tvb:range(0, total)):add_proto_expert_info(e.skipped)
    pinfo.cols.info = "quor data, not decoded"
    return total
  end

  local offset = 0
  if not pinfo.visited and first_data[here] == nil then first_data[here] = pinfo.number end
  -- The server's first byte on a connection is the acceptance byte.
  if first_data[here] == pinfo.number and tvb:range(0, 1):uint() == ACCEPTANCE
      and (total == 1 or (total >= 1 + HEADER_LEN and header_ok(tvb, 1))) then
    local t = tree:add(quor, tvb:range(0, 1))
    t:add(f.acceptance, tvb:range(0, 1))
    t:append_text(", acceptance byte")
    info(pinfo, "acceptance byte")
    if not pinfo.visited then server_of[connection] = here end
    offset = 1
  end

  while offset < total do
    local result = dissect_message(tvb, pinfo, tree, offset, connection, here, there)
    if result == 0 then
      if offset + HEADER_LEN < total then
        tree:add(f.undecoded, tvb:range(offset + HEADER_LEN, total - offset - HEADER_LEN))
      end
      return total
    end
    if result < 0 then
      pinfo.desegment_offset = offset
      pinfo.desegment_len = -result
      return total
    end
    offset = offset + result
  end
  return total
end

-- Recognises quor on any port: the magic at offset 36 of a header with a
-- plausible len, possibly behind the acceptance byte.
local function heuristic(tvb, pinfo, tree)
  local total = tvb:len()
  local start = 0
  if total >= 1 + HEADER_LEN and tvb:range(0, 1):uint() == ACCEPTANCE and header_ok(tvb, 1) then start = 1 end
  if total < start + HEADER_LEN then return false end
  if not header_ok(tvb, start) then return false end
  if tvb:range(start + 20, 4):uint() > MAX_PAYLOAD then return false end
  pinfo.conversation = quor
  quor.dissector(tvb, pinfo, tree)
  return true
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
