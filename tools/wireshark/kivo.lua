-- Kivo protocol dissector for Wireshark and tshark 4.x.
--
--   tshark -X lua_script:tools/wireshark/kivo.lua -r capture.pcap
--   wireshark -X lua_script:tools/wireshark/kivo.lua capture.pcap
--
-- or copy this file into Wireshark's personal plugins folder (Help > About >
-- Folders). It decodes UDP port 1234 (the test server's) as Kivo, and offers
-- a heuristic that recognises Kivo datagrams on any other port. The wire
-- format is described in docs/protocol.md.
--
-- Malformed input is reported as expert info and never raises a Lua error:
-- every read is checked against the bytes actually captured.

local kivo = Proto("kivo", "Kivo reliable UDP")

-- Wireshark 4.0 embeds Lua 5.2 (bit32, no bitwise operators); later
-- releases embed Lua 5.3 or 5.4, which have the operators and may lack bit32.
local band = bit32 and bit32.band or load("return function(a, b) return a & b end")()

local KIVO_PORT = 1234
local HEADER_SIZE = 12           -- protocol header and command header alike
local MAXIMUM_DATAGRAM = 4096    -- a receiver reads no more
local MAXIMUM_PACKET = 32 * 1024 * 1024
local CONNECTION_CHANNEL = 0xFF
local NO_PEER = 0xFFFF
local ACKNOWLEDGE_FLAG = 0x01

local ACKNOWLEDGE, CONNECT, VERIFY_CONNECT, DISCONNECT, PING = 1, 2, 3, 4, 5
local SEND_RELIABLE, SEND_UNRELIABLE, SEND_FRAGMENT = 6, 7, 8
local BANDWIDTH_LIMIT, THROTTLE_CONFIGURE = 9, 10

local COMMAND_NAMES = {
    [ACKNOWLEDGE] = "Acknowledge",
    [CONNECT] = "Connect",
    [VERIFY_CONNECT] = "VerifyConnect",
    [DISCONNECT] = "Disconnect",
    [PING] = "Ping",
    [SEND_RELIABLE] = "SendReliable",
    [SEND_UNRELIABLE] = "SendUnreliable",
    [SEND_FRAGMENT] = "SendFragment",
    [BANDWIDTH_LIMIT] = "BandwidthLimit",
    [THROTTLE_CONFIGURE] = "ThrottleConfigure",
}

-- Header plus body; the data commands carry their payload after it.
local BODY_END = {
    [ACKNOWLEDGE] = 20, [CONNECT] = 44, [VERIFY_CONNECT] = 44, [DISCONNECT] = 12, [PING] = 12,
    [SEND_RELIABLE] = 12, [SEND_UNRELIABLE] = 16, [SEND_FRAGMENT] = 32,
    [BANDWIDTH_LIMIT] = 20, [THROTTLE_CONFIGURE] = 24,
}
local CARRIES_PAYLOAD = { [SEND_RELIABLE] = true, [SEND_UNRELIABLE] = true, [SEND_FRAGMENT] = true }
-- The acknowledge flag as a sender writes it: true always, false never, nil either.
local SENT_WITH_ACKNOWLEDGE = {
    [ACKNOWLEDGE] = false, [CONNECT] = true, [VERIFY_CONNECT] = true, [PING] = true,
    [SEND_RELIABLE] = true, [SEND_UNRELIABLE] = false, [SEND_FRAGMENT] = true,
    [BANDWIDTH_LIMIT] = false, [THROTTLE_CONFIGURE] = false,
}

-- Secure datagrams (version 1): the header's flags byte holds the secure
-- mark and the kind; docs/protocol.md lays them out.
local SECURE_MARK = 0x80
local SECURE_DATA, SECURE_HELLO, SECURE_COOKIE, SECURE_INITIATE, SECURE_ACCEPT, SECURE_REFUSE =
    0x80, 0x81, 0x82, 0x83, 0x84, 0x85
local SECURE_KIND_NAMES = {
    [SECURE_DATA] = "Sealed data", [SECURE_HELLO] = "Hello", [SECURE_COOKIE] = "Cookie",
    [SECURE_INITIATE] = "Initiate", [SECURE_ACCEPT] = "Accept", [SECURE_REFUSE] = "Refuse",
}
local SECURE_VERSION = 1
local SHARE_SIZE, COOKIE_SIZE, TAG_SIZE, PROOF_SIZE = 32, 20, 16, 64
local HELLO_SIZE = HEADER_SIZE + 1 + SHARE_SIZE + 44
local INITIATE_MINIMUM = HELLO_SIZE + COOKIE_SIZE + 2
local ACCEPT_MINIMUM = HEADER_SIZE + 1 + SHARE_SIZE + 1
local REFUSE_SIZE = HEADER_SIZE + 1
local CIPHER_NAMES = { [1] = "ChaCha20-Poly1305", [2] = "AES-256-GCM" }
local REFUSAL_NAMES = {
    [1] = "token required", [2] = "token invalid", [3] = "token expired", [4] = "token for another server",
    [5] = "no shared cipher", [6] = "version not supported", [7] = "server full",
}

------------------------------------------------------------------ fields

local f = {
    peer_id = ProtoField.uint16("kivo.peer_id", "Peer id", base.DEC, nil, nil,
        "The receiver's own slot for this connection; 65535 while the sender does not know it"),
    header_flags = ProtoField.uint8("kivo.header_flags", "Header flags", base.HEX, nil, nil, "Always 0"),
    command_count = ProtoField.uint8("kivo.command_count", "Command count", base.DEC),
    sent_time = ProtoField.uint32("kivo.sent_time", "Sent time", base.DEC, nil, nil,
        "The sender's clock in milliseconds; echoed by every acknowledgement of this datagram's commands"),
    challenge = ProtoField.bytes("kivo.challenge", "Challenge", base.SPACE, "Opaque connection challenge"),

    command = ProtoField.uint8("kivo.command", "Command", base.DEC, COMMAND_NAMES),
    channel = ProtoField.uint8("kivo.channel", "Channel", base.DEC, nil, nil,
        "Data channel 0 to 254; 255 for connection-level commands"),
    flags = ProtoField.uint8("kivo.flags", "Flags", base.HEX),
    flag_acknowledge = ProtoField.bool("kivo.flags.acknowledge", "Acknowledge", 8,
        { "the receiver must acknowledge", "no acknowledgement" }, ACKNOWLEDGE_FLAG),
    flag_unused = ProtoField.uint8("kivo.flags.unused", "Unused bits", base.HEX, nil, 0xFE),
    reserved = ProtoField.uint8("kivo.reserved", "Reserved", base.HEX),
    length = ProtoField.uint32("kivo.length", "Command length", base.DEC, nil, nil,
        "Bytes of the whole command: header, body and payload"),
    reliable_seq = ProtoField.uint32("kivo.reliable_seq", "Reliable sequence number", base.DEC),

    ack_seq = ProtoField.uint32("kivo.ack.seq", "Acknowledged sequence number", base.DEC),
    ack_sent_time = ProtoField.uint32("kivo.ack.sent_time", "Acknowledged sent time", base.DEC, nil, nil,
        "Sent time of the datagram that carried the acknowledged command"),

    connect_peer_id = ProtoField.uint16("kivo.connect.peer_id", "Sender's peer id", base.DEC, nil, nil,
        "The sender's own slot; the receiver writes it into every later datagram's header"),
    connect_mtu = ProtoField.uint16("kivo.connect.mtu", "MTU", base.DEC),
    connect_window = ProtoField.uint32("kivo.connect.window", "Window size", base.DEC),
    connect_channels = ProtoField.uint32("kivo.connect.channel_count", "Channel count", base.DEC),
    connect_incoming = ProtoField.uint32("kivo.connect.incoming_bandwidth", "Incoming bandwidth", base.DEC),
    connect_outgoing = ProtoField.uint32("kivo.connect.outgoing_bandwidth", "Outgoing bandwidth", base.DEC),
    connect_interval = ProtoField.uint32("kivo.connect.throttle_interval", "Packet throttle interval", base.DEC),
    connect_acceleration = ProtoField.uint32("kivo.connect.throttle_acceleration", "Packet throttle acceleration",
        base.DEC),
    connect_deceleration = ProtoField.uint32("kivo.connect.throttle_deceleration", "Packet throttle deceleration",
        base.DEC),

    unreliable_seq = ProtoField.uint32("kivo.unreliable_seq", "Unreliable sequence number", base.DEC),

    fragment_start = ProtoField.uint32("kivo.fragment.start_seq", "Start sequence number", base.DEC, nil, nil,
        "Reliable sequence number of fragment 0 of the packet"),
    fragment_count = ProtoField.uint32("kivo.fragment.count", "Fragment count", base.DEC),
    fragment_number = ProtoField.uint32("kivo.fragment.number", "Fragment number", base.DEC),
    fragment_total = ProtoField.uint32("kivo.fragment.total_length", "Total length", base.DEC, nil, nil,
        "Bytes of the whole packet"),
    fragment_offset = ProtoField.uint32("kivo.fragment.offset", "Fragment offset", base.DEC),

    bandwidth_incoming = ProtoField.uint32("kivo.bandwidth_limit.incoming", "Incoming bandwidth", base.DEC, nil, nil,
        "What the sender lets the receiver send to it, bytes per second; 0 = unlimited"),
    bandwidth_outgoing = ProtoField.uint32("kivo.bandwidth_limit.outgoing", "Outgoing bandwidth", base.DEC, nil, nil,
        "The sender's outgoing bandwidth, bytes per second; 0 = unlimited"),

    throttle_interval = ProtoField.uint32("kivo.throttle.interval", "Packet throttle interval", base.DEC),
    throttle_acceleration = ProtoField.uint32("kivo.throttle.acceleration", "Packet throttle acceleration", base.DEC),
    throttle_deceleration = ProtoField.uint32("kivo.throttle.deceleration", "Packet throttle deceleration", base.DEC),

    payload = ProtoField.bytes("kivo.payload", "Payload"),
    payload_length = ProtoField.uint32("kivo.payload_length", "Payload length", base.DEC),
    payload_text = ProtoField.string("kivo.payload_text", "Payload as text", base.ASCII,
        "Shown when the payload is printable text, perhaps with terminating zeros"),
    body = ProtoField.bytes("kivo.body", "Undecoded body"),

    secure_kind = ProtoField.uint8("kivo.secure.kind", "Secure kind", base.HEX, SECURE_KIND_NAMES),
    secure_version = ProtoField.uint8("kivo.secure.version", "Secure version", base.DEC),
    secure_command_count = ProtoField.uint8("kivo.secure.command_count", "Command count (sealed)", base.DEC),
    secure_challenge = ProtoField.bytes("kivo.secure.challenge", "Client's challenge", base.SPACE),
    secure_packet_number = ProtoField.uint32("kivo.secure.packet_number", "Packet number (low 32 bits)", base.DEC),
    secure_ciphers = ProtoField.uint8("kivo.secure.ciphers", "Ciphers offered", base.HEX, nil, nil,
        "Bit 1 ChaCha20-Poly1305, bit 2 AES-256-GCM"),
    secure_share = ProtoField.bytes("kivo.secure.share", "X25519 key share"),
    secure_cookie = ProtoField.bytes("kivo.secure.cookie", "Cookie"),
    secure_token_length = ProtoField.uint16("kivo.secure.token_length", "Token length", base.DEC),
    secure_token = ProtoField.bytes("kivo.secure.token", "Connect token"),
    secure_cipher = ProtoField.uint8("kivo.secure.cipher", "Cipher", base.DEC, CIPHER_NAMES),
    secure_proof_length = ProtoField.uint8("kivo.secure.proof_length", "Proof length", base.DEC),
    secure_proof = ProtoField.bytes("kivo.secure.proof", "Server's Ed25519 proof"),
    secure_refusal = ProtoField.uint8("kivo.secure.refusal", "Refusal", base.DEC, REFUSAL_NAMES),
    secure_encrypted = ProtoField.bytes("kivo.secure.encrypted", "Encrypted commands"),
    secure_tag = ProtoField.bytes("kivo.secure.tag", "Authentication tag"),
    trailing = ProtoField.bytes("kivo.trailing", "Bytes after the last command"),
}
local field_list = {}
for _, field in pairs(f) do field_list[#field_list + 1] = field end
kivo.fields = field_list

------------------------------------------------------------ expert info

local e = {
    short_datagram = ProtoExpert.new("kivo.expert.short_datagram", "Datagram shorter than the 12-byte header",
        expert.group.MALFORMED, expert.severity.ERROR),
    long_datagram = ProtoExpert.new("kivo.expert.long_datagram", "Datagram longer than a receiver reads",
        expert.group.PROTOCOL, expert.severity.WARN),
    header_flags = ProtoExpert.new("kivo.expert.header_flags", "Header flags are not 0",
        expert.group.PROTOCOL, expert.severity.WARN),
    capture_truncated = ProtoExpert.new("kivo.expert.capture_truncated", "Datagram not captured whole",
        expert.group.UNDECODED, expert.severity.NOTE),
    truncated_header = ProtoExpert.new("kivo.expert.truncated_header", "Command header cut off by the datagram's end",
        expert.group.MALFORMED, expert.severity.ERROR),
    short_command = ProtoExpert.new("kivo.expert.short_command", "Command shorter than its 12-byte header",
        expert.group.MALFORMED, expert.severity.ERROR),
    length_past_end = ProtoExpert.new("kivo.expert.length_past_end", "Command length runs past the datagram",
        expert.group.MALFORMED, expert.severity.ERROR),
    unknown_command = ProtoExpert.new("kivo.expert.unknown_command", "Unknown command code",
        expert.group.PROTOCOL, expert.severity.WARN),
    short_body = ProtoExpert.new("kivo.expert.short_body", "Command too short for its kind",
        expert.group.MALFORMED, expert.severity.WARN),
    unexpected_length = ProtoExpert.new("kivo.expert.unexpected_length", "Command longer than its kind",
        expert.group.PROTOCOL, expert.severity.WARN),
    count_mismatch = ProtoExpert.new("kivo.expert.count_mismatch",
        "Command count does not match the commands present", expert.group.MALFORMED, expert.severity.WARN),
    bad_channel = ProtoExpert.new("kivo.expert.bad_channel", "Channel does not fit the command",
        expert.group.PROTOCOL, expert.severity.WARN),
    bad_flags = ProtoExpert.new("kivo.expert.bad_flags", "Command flags a sender does not write",
        expert.group.PROTOCOL, expert.severity.WARN),
    bad_fragment = ProtoExpert.new("kivo.expert.bad_fragment", "Fragment with impossible numbers",
        expert.group.MALFORMED, expert.severity.WARN),
    bad_channel_count = ProtoExpert.new("kivo.expert.bad_channel_count", "Channel count outside 1 to 255",
        expert.group.PROTOCOL, expert.severity.WARN),
    secure_malformed = ProtoExpert.new("kivo.expert.secure_malformed", "Secure datagram of the wrong length",
        expert.group.MALFORMED, expert.severity.WARN),
}
kivo.experts = { e.short_datagram, e.long_datagram, e.header_flags, e.capture_truncated, e.truncated_header,
    e.short_command, e.length_past_end, e.unknown_command, e.short_body, e.unexpected_length, e.count_mismatch,
    e.bad_channel, e.bad_flags, e.bad_fragment, e.bad_channel_count, e.secure_malformed }

-------------------------------------------------------------- decoding

local function plural(n, word)
    return n .. " " .. word .. (n == 1 and "" or "s")
end

local function channel_text(channel)
    return channel == CONNECTION_CHANNEL and "connection" or ("ch" .. channel)
end

-- Adds a field whose bytes were captured; returns the item and the value.
local function add_uint(tree, field, tvb, offset, width, suffix)
    local range = tvb(offset, width)
    local item = tree:add(field, range)
    if suffix then item:append_text(suffix) end
    return item, range:uint()
end

local function check_fragment(tree, tvb, offset, length, seq)
    local _, start = add_uint(tree, f.fragment_start, tvb, offset + 12, 4)
    local _, count = add_uint(tree, f.fragment_count, tvb, offset + 16, 4)
    local _, number = add_uint(tree, f.fragment_number, tvb, offset + 20, 4)
    local _, total = add_uint(tree, f.fragment_total, tvb, offset + 24, 4, " bytes")
    local _, fragment_offset = add_uint(tree, f.fragment_offset, tvb, offset + 28, 4)
    local fragment_length = length - 32
    local problems = {}
    if count == 0 then
        problems[#problems + 1] = "fragment count is 0"
    elseif number >= count then
        problems[#problems + 1] = "fragment number " .. number .. " is not below the count " .. count
    end
    if total > MAXIMUM_PACKET then
        problems[#problems + 1] = "total length " .. total .. " exceeds the largest packet (" .. MAXIMUM_PACKET .. ")"
    end
    if count > total then
        problems[#problems + 1] = plural(count, "fragment") .. " cannot share " .. plural(total, "byte")
    end
    if fragment_offset >= total then
        problems[#problems + 1] = "offset " .. fragment_offset .. " is not inside the packet of " .. total .. " bytes"
    elseif fragment_offset + fragment_length > total then
        problems[#problems + 1] = "bytes " .. fragment_offset .. " to " .. (fragment_offset + fragment_length) ..
            " run past the packet's " .. total
    end
    if count ~= 0 and number < count and (start + number) % 0x100000000 ~= seq then
        problems[#problems + 1] = "sequence number " .. seq .. " is not start " .. start .. " + fragment " .. number
    end
    for _, problem in ipairs(problems) do
        tree:add_proto_expert_info(e.bad_fragment, "Fragment: " .. problem .. "; receivers ignore it")
    end
    return number, count
end

local function decode_connect(tree, tvb, offset)
    add_uint(tree, f.connect_peer_id, tvb, offset + 12, 2)
    add_uint(tree, f.connect_mtu, tvb, offset + 14, 2, " bytes")
    local window_item, window = add_uint(tree, f.connect_window, tvb, offset + 16, 4, " bytes")
    if window > 32768 then
        -- A large-window announcement: the window in 256-byte units, the version in the low byte.
        window_item:append_text(string.format(" (large-window announcement: %u bytes, transport version %u)",
            window - window % 256, window % 256))
    end
    local item, channels = add_uint(tree, f.connect_channels, tvb, offset + 20, 4)
    if channels == 0 or channels > 255 then
        item:add_proto_expert_info(e.bad_channel_count,
            "Channel count " .. channels .. " is outside 1 to 255; receivers refuse the connection")
    end
    add_uint(tree, f.connect_incoming, tvb, offset + 24, 4, " bytes/s")
    add_uint(tree, f.connect_outgoing, tvb, offset + 28, 4, " bytes/s")
    add_uint(tree, f.connect_interval, tvb, offset + 32, 4, " ms")
    add_uint(tree, f.connect_acceleration, tvb, offset + 36, 4)
    add_uint(tree, f.connect_deceleration, tvb, offset + 40, 4)
end

-- The payload as text when it is printable (a C string's zeros at the end
-- are allowed and shown as \0), else nil.
local TEXT_LIMIT = 256
local function payload_text(range)
    local bytes = range:bytes()
    local size = bytes:len()
    if size == 0 or size > TEXT_LIMIT then return nil end
    local text = {}
    local zeros = false
    for i = 0, size - 1 do
        local byte = bytes:get_index(i)
        if byte == 0 then
            zeros = true
            text[#text + 1] = "\\0"
        elseif zeros or byte < 0x20 and byte ~= 0x09 and byte ~= 0x0A or byte > 0x7E then
            return nil
        else
            text[#text + 1] = string.char(byte)
        end
    end
    return table.concat(text)
end

local function add_payload(tree, tvb, from, to)
    local size = to - from
    local item = tree:add(f.payload_length, size)
    item:set_generated()
    if size > 0 then
        local range = tvb(from, size)
        tree:add(f.payload, range)
        local text = payload_text(range)
        if text then tree:add(f.payload_text, range, text):set_generated() end
    end
    return size
end

-- One command whose `length` bytes lie inside the captured data at `offset`.
-- Returns its Info column text.
local function decode_command(tree, tvb, offset, length, code, channel, flags, seq)
    local name = COMMAND_NAMES[code]
    local body_end = BODY_END[code]
    if not name then
        tree:add_proto_expert_info(e.unknown_command, "Unknown command code " .. code ..
            "; receivers run no handler for it" ..
            (band(flags, ACKNOWLEDGE_FLAG) ~= 0 and " but acknowledge it" or ""))
        if length > HEADER_SIZE then tree:add(f.body, tvb(offset + HEADER_SIZE, length - HEADER_SIZE)) end
        return "Unknown(" .. code .. ")"
    end

    local connection_level = not CARRIES_PAYLOAD[code] and code ~= ACKNOWLEDGE
    if connection_level and channel ~= CONNECTION_CHANNEL then
        tree:add_proto_expert_info(e.bad_channel, name .. " is sent on channel 255, not " .. channel)
    elseif CARRIES_PAYLOAD[code] and channel == CONNECTION_CHANNEL then
        tree:add_proto_expert_info(e.bad_channel, name .. " on channel 255, which is never a data channel")
    end
    local expected = SENT_WITH_ACKNOWLEDGE[code]
    local acknowledged = band(flags, ACKNOWLEDGE_FLAG) ~= 0
    if band(flags, 0xFE) ~= 0 then
        tree:add_proto_expert_info(e.bad_flags, string.format("Flag bits 0x%02x have no meaning", band(flags, 0xFE)))
    elseif expected ~= nil and expected ~= acknowledged then
        tree:add_proto_expert_info(e.bad_flags, name .. (expected and " is always" or " is never") ..
            " sent with the acknowledge flag")
    end

    if length < body_end then
        tree:add_proto_expert_info(e.short_body, name .. " needs at least " .. body_end .. " bytes, this one has " ..
            length .. "; receivers ignore it")
        if length > HEADER_SIZE then tree:add(f.body, tvb(offset + HEADER_SIZE, length - HEADER_SIZE)) end
        return name .. " (short)"
    end
    if not CARRIES_PAYLOAD[code] and length > body_end then
        tree:add_proto_expert_info(e.unexpected_length, name .. " is " .. body_end .. " bytes long, this one " ..
            length)
        tree:add(f.body, tvb(offset + body_end, length - body_end))
    end

    if code == ACKNOWLEDGE then
        local _, acknowledged_seq = add_uint(tree, f.ack_seq, tvb, offset + 12, 4)
        add_uint(tree, f.ack_sent_time, tvb, offset + 16, 4, " ms")
        if channel == CONNECTION_CHANNEL then return "Ack #" .. acknowledged_seq end
        return "Ack ch" .. channel .. " #" .. acknowledged_seq
    elseif code == CONNECT or code == VERIFY_CONNECT then
        decode_connect(tree, tvb, offset)
        return name
    elseif code == DISCONNECT then
        return acknowledged and name or name .. " (unacknowledged)"
    elseif code == PING then
        return name
    elseif code == SEND_RELIABLE then
        local size = add_payload(tree, tvb, offset + body_end, offset + length)
        return string.format("%s %s #%d (%d B)", name, channel_text(channel), seq, size)
    elseif code == SEND_UNRELIABLE then
        local _, unreliable = add_uint(tree, f.unreliable_seq, tvb, offset + 12, 4)
        local size = add_payload(tree, tvb, offset + body_end, offset + length)
        return string.format("%s %s #%d.%d (%d B)", name, channel_text(channel), seq, unreliable, size)
    elseif code == SEND_FRAGMENT then
        local number, count = check_fragment(tree, tvb, offset, length, seq)
        local size = add_payload(tree, tvb, offset + body_end, offset + length)
        return string.format("%s %s #%d [%d/%d] (%d B)", name, channel_text(channel), seq, number + 1, count, size)
    elseif code == BANDWIDTH_LIMIT then
        local _, incoming = add_uint(tree, f.bandwidth_incoming, tvb, offset + 12, 4, " bytes/s")
        local _, outgoing = add_uint(tree, f.bandwidth_outgoing, tvb, offset + 16, 4, " bytes/s")
        return string.format("%s in %d out %d", name, incoming, outgoing)
    elseif code == THROTTLE_CONFIGURE then
        local _, interval = add_uint(tree, f.throttle_interval, tvb, offset + 12, 4, " ms")
        local _, acceleration = add_uint(tree, f.throttle_acceleration, tvb, offset + 16, 4)
        local _, deceleration = add_uint(tree, f.throttle_deceleration, tvb, offset + 20, 4)
        return string.format("%s %d/%d/%d", name, interval, acceleration, deceleration)
    end
    return name
end

-- A secure datagram: the clear fields decoded, what is encrypted shown as
-- such. Called with at least the header captured.
local function dissect_secure(tvb, pinfo, root, reported, captured)
    local kind = tvb(2, 1):uint()
    local name = SECURE_KIND_NAMES[kind] or string.format("Secure kind 0x%02x", kind)
    local header = root:add(tvb(0, HEADER_SIZE), "Secure header")
    local peer_item, peer_id = add_uint(header, f.peer_id, tvb, 0, 2)
    if peer_id == NO_PEER then peer_item:append_text(" (none yet)") end
    header:add(f.secure_kind, tvb(2, 1))
    if kind == SECURE_DATA then
        header:add(f.secure_command_count, tvb(3, 1))
    else
        header:add(f.secure_version, tvb(3, 1))
    end
    add_uint(header, f.sent_time, tvb, 4, 4, " ms")
    if kind == SECURE_DATA then
        header:add(f.secure_packet_number, tvb(8, 4))
    else
        header:add(f.secure_challenge, tvb(8, 4))
    end
    root:append_text(", secure " .. name)
    local info = "Secure " .. name
    local function need(size, exact)
        if reported < size or (exact and reported ~= size) then
            root:add_proto_expert_info(e.secure_malformed, name .. " of " .. plural(reported, "byte") ..
                (exact and ", not " or ", under ") .. size)
            return false
        end
        return captured >= size
    end
    local function hello_body(tree)
        tree:add(f.secure_ciphers, tvb(HEADER_SIZE, 1))
        tree:add(f.secure_share, tvb(HEADER_SIZE + 1, SHARE_SIZE))
        local connect = tree:add(tvb(HEADER_SIZE + 1 + SHARE_SIZE, 44), "Connect")
        decode_connect(connect, tvb, HEADER_SIZE + 1 + SHARE_SIZE)
    end
    if kind == SECURE_DATA then
        if need(HEADER_SIZE + TAG_SIZE, false) then
            local sealed = reported - HEADER_SIZE - TAG_SIZE
            if sealed > 0 then root:add(f.secure_encrypted, tvb(HEADER_SIZE, sealed)) end
            root:add(f.secure_tag, tvb(reported - TAG_SIZE, TAG_SIZE))
            info = string.format("Sealed data #%d, %s, %s", tvb(8, 4):uint(), plural(tvb(3, 1):uint(), "command"),
                plural(reported, "byte"))
        end
    elseif kind == SECURE_HELLO then
        if need(HELLO_SIZE, true) then hello_body(root) end
    elseif kind == SECURE_COOKIE then
        if need(HEADER_SIZE + COOKIE_SIZE, true) then root:add(f.secure_cookie, tvb(HEADER_SIZE, COOKIE_SIZE)) end
    elseif kind == SECURE_INITIATE then
        if need(INITIATE_MINIMUM, false) then
            hello_body(root)
            root:add(f.secure_cookie, tvb(HELLO_SIZE, COOKIE_SIZE))
            local _, token_length = add_uint(root, f.secure_token_length, tvb, HELLO_SIZE + COOKIE_SIZE, 2, " bytes")
            if token_length > 0 and need(INITIATE_MINIMUM + token_length, true) then
                root:add(f.secure_token, tvb(INITIATE_MINIMUM, token_length))
                info = info .. " with a token"
            end
        end
    elseif kind == SECURE_ACCEPT then
        if need(ACCEPT_MINIMUM, false) then
            root:add(f.secure_cipher, tvb(HEADER_SIZE, 1))
            root:add(f.secure_share, tvb(HEADER_SIZE + 1, SHARE_SIZE))
            local _, proof = add_uint(root, f.secure_proof_length, tvb, ACCEPT_MINIMUM - 1, 1, " bytes")
            if proof > 0 and need(ACCEPT_MINIMUM + proof, true) then
                root:add(f.secure_proof, tvb(ACCEPT_MINIMUM, proof))
                info = info .. ", server proved its key"
            end
            info = info .. ", " .. (CIPHER_NAMES[tvb(HEADER_SIZE, 1):uint()] or "unknown cipher")
        end
    elseif kind == SECURE_REFUSE then
        if need(REFUSE_SIZE, true) then
            root:add(f.secure_refusal, tvb(HEADER_SIZE, 1))
            info = info .. ": " .. (REFUSAL_NAMES[tvb(HEADER_SIZE, 1):uint()] or "unknown reason")
        end
    else
        root:add(f.body, tvb(HEADER_SIZE, captured - HEADER_SIZE))
    end
    pinfo.cols.info = info
end

local function dissect(tvb, pinfo, tree)
    local captured = tvb:captured_len()
    local reported = tvb:reported_len()
    pinfo.cols.protocol = "Kivo"
    local root = tree:add(kivo, tvb())

    if reported < HEADER_SIZE then
        root:add_proto_expert_info(e.short_datagram, "Datagram of " .. plural(reported, "byte") ..
            " is shorter than the 12-byte header; receivers drop it")
        pinfo.cols.info = "Malformed (" .. plural(reported, "byte") .. ")"
        return
    end
    if captured < reported then
        root:add_proto_expert_info(e.capture_truncated, "Only " .. captured .. " of " .. reported ..
            " bytes were captured; the rest is not decoded")
    end
    if captured < HEADER_SIZE then
        pinfo.cols.info = "Kivo (not captured)"
        return
    end
    if reported > MAXIMUM_DATAGRAM then
        root:add_proto_expert_info(e.long_datagram, "Datagram of " .. reported ..
            " bytes; receivers read at most " .. MAXIMUM_DATAGRAM)
    end

    if band(tvb(2, 1):uint(), SECURE_MARK) ~= 0 then
        dissect_secure(tvb, pinfo, root, reported, captured)
        return
    end

    local header = root:add(tvb(0, HEADER_SIZE), "Header")
    local peer_item, peer_id = add_uint(header, f.peer_id, tvb, 0, 2)
    if peer_id == NO_PEER then peer_item:append_text(" (none yet)") end
    local flags_item, header_flags = add_uint(header, f.header_flags, tvb, 2, 1)
    if header_flags ~= 0 then
        flags_item:add_proto_expert_info(e.header_flags, string.format("Header flags are 0x%02x; senders write 0",
            header_flags))
    end
    local _, announced = add_uint(header, f.command_count, tvb, 3, 1)
    local _, sent_time = add_uint(header, f.sent_time, tvb, 4, 4, " ms")
    header:add(f.challenge, tvb(8, 4))
    header:set_text(string.format("Header: peer %s, %s, sent %d ms",
        peer_id == NO_PEER and "none" or tostring(peer_id), plural(announced, "command"), sent_time))

    local offset = HEADER_SIZE
    local found = 0
    local stopped = false
    local infos = {}
    while found < announced and offset < reported do
        local left = reported - offset
        if offset + HEADER_SIZE > captured then
            if left < HEADER_SIZE then
                root:add_proto_expert_info(e.truncated_header, "Command " .. (found + 1) .. ": only " ..
                    plural(left, "byte") .. " left for its 12-byte header; receivers stop here")
                infos[#infos + 1] = "Malformed"
            end
            stopped = true
            break
        end
        local code = tvb(offset, 1):uint()
        local channel = tvb(offset + 1, 1):uint()
        local flags = tvb(offset + 2, 1):uint()
        local length = tvb(offset + 4, 4):uint()
        local seq = tvb(offset + 8, 4):uint()
        found = found + 1

        local span = math.max(HEADER_SIZE, math.min(length, left, captured - offset))
        local name = COMMAND_NAMES[code] or ("Unknown (" .. code .. ")")
        local ctree = root:add(tvb(offset, span), "Command " .. found .. ": " .. name)
        ctree:add(f.command, tvb(offset, 1))
        local channel_item = ctree:add(f.channel, tvb(offset + 1, 1))
        if channel == CONNECTION_CHANNEL then channel_item:append_text(" (connection)") end
        local flags_tree = ctree:add(f.flags, tvb(offset + 2, 1))
        flags_tree:add(f.flag_acknowledge, tvb(offset + 2, 1))
        if band(flags, 0xFE) ~= 0 then flags_tree:add(f.flag_unused, tvb(offset + 2, 1)) end
        ctree:add(f.reserved, tvb(offset + 3, 1))
        ctree:add(f.length, tvb(offset + 4, 4)):append_text(" bytes")
        local seq_item = ctree:add(f.reliable_seq, tvb(offset + 8, 4))
        if code == ACKNOWLEDGE then seq_item:append_text(" (not used)") end

        if length < HEADER_SIZE then
            ctree:add_proto_expert_info(e.short_command, "Command length " .. length ..
                " is shorter than the 12-byte command header; the rest of the datagram cannot be walked")
            infos[#infos + 1] = name .. " (malformed)"
            stopped = true
            break
        end
        if length > left then
            ctree:add_proto_expert_info(e.length_past_end, "Command length " .. length ..
                " runs past the end of the datagram (" .. plural(left, "byte") .. " left); receivers stop here")
            infos[#infos + 1] = name .. " (malformed)"
            stopped = true
            break
        end
        if offset + length > captured then
            infos[#infos + 1] = name .. " (not captured)"
            stopped = true
            break
        end

        local info = decode_command(ctree, tvb, offset, length, code, channel, flags, seq)
        local numbered = "#" .. seq
        if code == ACKNOWLEDGE and length >= BODY_END[ACKNOWLEDGE] then
            numbered = "of #" .. tvb(offset + 12, 4):uint()
        end
        ctree:append_text(string.format(", %s, %s, %s", channel_text(channel), numbered, plural(length, "byte")))
        infos[#infos + 1] = info
        offset = offset + length
    end

    if not stopped then
        if found < announced then
            root:add_proto_expert_info(e.count_mismatch, "The header announces " ..
                plural(announced, "command") .. " but the datagram holds " .. found)
        elseif offset < reported then
            root:add_proto_expert_info(e.count_mismatch, plural(reported - offset, "byte") ..
                " follow the last of the " .. plural(announced, "announced command") .. "; receivers ignore them")
            if offset < captured then root:add(f.trailing, tvb(offset, captured - offset)) end
        end
    end
    if announced == 0 then infos[#infos + 1] = "No commands" end

    root:append_text(", " .. plural(found, "command"))
    pinfo.cols.info = table.concat(infos, ", ")
end

function kivo.dissector(tvb, pinfo, tree)
    dissect(tvb, pinfo, tree)
    return tvb:captured_len()
end

------------------------------------------------------------- heuristic

-- True only for what a Kivo sender writes: header flags 0, at least one
-- command, every command a known code of at least its kind's length (exactly
-- it for the fixed-size kinds), on a channel that fits the kind, with no
-- flag but the acknowledge bit, and the commands ending exactly where the
-- datagram ends. DNS, QUIC and random bytes fail within the first few checks.
local function looks_like_kivo(tvb)
    local length = tvb:captured_len()
    if length ~= tvb:reported_len() or length < 2 * HEADER_SIZE or length > MAXIMUM_DATAGRAM then return false end
    if tvb(2, 1):uint() ~= 0 then return false end
    local count = tvb(3, 1):uint()
    if count == 0 then return false end
    local offset = HEADER_SIZE
    for _ = 1, count do
        if offset + HEADER_SIZE > length then return false end
        local code = tvb(offset, 1):uint()
        local body_end = BODY_END[code]
        if not body_end then return false end
        local channel = tvb(offset + 1, 1):uint()
        if CARRIES_PAYLOAD[code] then
            if channel == CONNECTION_CHANNEL then return false end
        elseif code ~= ACKNOWLEDGE and channel ~= CONNECTION_CHANNEL then
            return false
        end
        if band(tvb(offset + 2, 1):uint(), 0xFE) ~= 0 then return false end
        local command_length = tvb(offset + 4, 4):uint()
        if command_length < body_end or command_length > length - offset then return false end
        if not CARRIES_PAYLOAD[code] and command_length ~= body_end then return false end
        offset = offset + command_length
    end
    return offset == length
end

-- The secure handshake's datagrams, by their exact lengths; sealed data has
-- nothing to tell it from random bytes, so it is decoded on the port alone.
local function looks_like_secure_handshake(tvb)
    local length = tvb:captured_len()
    if length ~= tvb:reported_len() or length < REFUSE_SIZE then return false end
    local kind = tvb(2, 1):uint()
    if tvb(3, 1):uint() ~= SECURE_VERSION then return false end
    if kind == SECURE_HELLO then return length == HELLO_SIZE and tvb(HEADER_SIZE + 1 + SHARE_SIZE, 1):uint() == CONNECT end
    if kind == SECURE_COOKIE then return length == HEADER_SIZE + COOKIE_SIZE end
    if kind == SECURE_INITIATE then
        return length >= INITIATE_MINIMUM and length == INITIATE_MINIMUM + tvb(HELLO_SIZE + COOKIE_SIZE, 2):uint()
    end
    if kind == SECURE_ACCEPT then return length == ACCEPT_MINIMUM or length == ACCEPT_MINIMUM + PROOF_SIZE end
    if kind == SECURE_REFUSE then return length == REFUSE_SIZE end
    return false
end

local function heuristic(tvb, pinfo, tree)
    if not looks_like_kivo(tvb) and not looks_like_secure_handshake(tvb) then return false end
    dissect(tvb, pinfo, tree)
    return true
end

DissectorTable.get("udp.port"):add(KIVO_PORT, kivo)
kivo:register_heuristic("udp", heuristic)
