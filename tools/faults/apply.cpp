// Fault actions on the messages of one direction as they pass through the monitor.
#include "faults/apply.h"

#include <string.h>

#include <algorithm>

namespace quor_tool::faults {

namespace {

uint64_t wire_value(const uint8_t *p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = v << 8 | p[i];
  return v;
}

void put_wire_value(uint8_t *p, size_t width, uint64_t value) {
  for (size_t i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
}

}  // namespace

void FaultStage::feed(const uint8_t *data, size_t size, uint64_t out_position, Bytes &out,
                      std::deque<Marker> &markers, std::vector<Applied> &applied) {
  size_t i = 0;
  while (i < size) {
    if (state_ == State::kEnded) return;
    if (state_ == State::kPlain) {
      out.insert(out.end(), data + i, data + size);
      return;
    }
    if (acceptance_) {
      // The server's acceptance byte comes before its first message.
      out.push_back(data[i++]);
      acceptance_ = false;
      continue;
    }
    if (state_ == State::kHeader) {
      const size_t began = i >= have_ ? i - have_ : 0;
      const size_t take = std::min(kHeaderSize - have_, size - i);
      memcpy(header_ + have_, data + i, take);
      have_ += take;
      i += take;
      if (have_ == kHeaderSize) start_message(out_position, out, markers, applied, began);
      continue;
    }
    const size_t take = static_cast<size_t>(std::min<uint64_t>(total_ - message_pos_, size - i));
    forward(data + i, take, out_position, out, markers);
    i += take;
    if (state_ == State::kBody && message_pos_ == total_) end_message(out);
  }
}

void FaultStage::start_message(uint64_t out_position, Bytes &out, std::deque<Marker> &markers,
                               std::vector<Applied> &applied, size_t chunk_offset) {
  const uint32_t magic =
      static_cast<uint32_t>(wire_value(header_ + offsetof(quor_message_header_t, magic), 4));
  const uint32_t len = static_cast<uint32_t>(wire_value(header_ + offsetof(quor_message_header_t, len), 4));
  if (magic != QUOR_MESSAGE_MAGIC || len > kMaxPayload) {
    // Not a message stream (or no longer one): it goes on as it is, with no
    // frames to apply rules to.
    out.insert(out.end(), header_, header_ + kHeaderSize);
    state_ = State::kPlain;
    return;
  }
  const uint16_t cmd = static_cast<uint16_t>(wire_value(header_, 2));
  const uint32_t id = static_cast<uint32_t>(wire_value(header_ + offsetof(quor_message_header_t, id), 4));
  total_ = kHeaderSize + len;
  message_pos_ = 0;
  state_ = State::kBody;
  const int index = rules_.select(conn_, client_to_server_, cmd);
  rule_ = index >= 0 ? &rules_.rule(index) : nullptr;
  if (rule_ != nullptr) {
    applied.push_back({index, cmd, id, chunk_offset, rule_->text});
    const uint64_t here = out_position + out.size();
    switch (rule_->action) {
      case Action::kDelay:
        markers.push_back({here, Marker::kHold, Clock::now() + std::chrono::milliseconds(rule_->ms)});
        break;
      case Action::kClose:
      case Action::kReset:
        markers.push_back({here, rule_->action == Action::kClose ? Marker::kClose : Marker::kReset});
        state_ = State::kEnded;
        return;
      case Action::kSetField:
        put_wire_value(header_ + field_offset(rule_->field), field_width(rule_->field), rule_->value);
        break;
      case Action::kTruncate:
      case Action::kStall: cut_pending_ = true; break;
      case Action::kDuplicate: held_.clear(); break;
      case Action::kDrop:
      case Action::kSetPayload: break;
    }
  }
  forward(header_, kHeaderSize, out_position, out, markers);
  if (state_ == State::kBody && message_pos_ == total_) end_message(out);
}

void FaultStage::forward(const uint8_t *data, size_t size, uint64_t out_position, Bytes &out,
                         std::deque<Marker> &markers) {
  if (rule_ == nullptr) {
    out.insert(out.end(), data, data + size);
    message_pos_ += size;
    return;
  }
  switch (rule_->action) {
    case Action::kDrop: message_pos_ += size; return;
    case Action::kDuplicate:
      held_.insert(held_.end(), data, data + size);
      message_pos_ += size;
      return;
    case Action::kTruncate:
    case Action::kStall: {
      const uint64_t cut = std::min<uint64_t>(rule_->after, total_);
      if (!cut_pending_ || cut > message_pos_ + size) break;
      const size_t before = static_cast<size_t>(cut - message_pos_);
      out.insert(out.end(), data, data + before);
      message_pos_ += before;
      cut_pending_ = false;
      const uint64_t here = out_position + out.size();
      if (rule_->action == Action::kTruncate) {
        markers.push_back({here, Marker::kClose});
        state_ = State::kEnded;
        return;
      }
      Marker stall{here, Marker::kHold};
      stall.ms = rule_->ms;
      markers.push_back(stall);
      data += before;
      size -= before;
      break;
    }
    case Action::kSetPayload: {
      const size_t start = out.size();
      out.insert(out.end(), data, data + size);
      const uint64_t from = kHeaderSize + rule_->payload_offset;
      const uint64_t to = from + rule_->payload_bytes.size();
      for (uint64_t m = std::max(from, message_pos_); m < std::min(to, message_pos_ + size); ++m)
        out[start + static_cast<size_t>(m - message_pos_)] =
            rule_->payload_bytes[static_cast<size_t>(m - from)];
      message_pos_ += size;
      return;
    }
    default: break;
  }
  out.insert(out.end(), data, data + size);
  message_pos_ += size;
}

void FaultStage::end_message(Bytes &out) {
  if (rule_ != nullptr && rule_->action == Action::kDuplicate) {
    out.insert(out.end(), held_.begin(), held_.end());
    out.insert(out.end(), held_.begin(), held_.end());
    held_.clear();
  }
  rule_ = nullptr;
  cut_pending_ = false;
  have_ = 0;
  state_ = State::kHeader;
}

void FaultStage::finish(Bytes &out) {
  if (state_ == State::kHeader && have_ > 0) out.insert(out.end(), header_, header_ + have_);
  // A message to duplicate that its sender cut short goes on once, as it came.
  if (state_ == State::kBody && rule_ != nullptr && rule_->action == Action::kDuplicate)
    out.insert(out.end(), held_.begin(), held_.end());
  have_ = 0;
  held_.clear();
  state_ = State::kEnded;
}

}  // namespace quor_tool::faults
