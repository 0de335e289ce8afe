#include "host/detail/BodyReader.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

namespace aislewing::host::detail {

namespace {

/// A body text past this, of this PC, is given its whole length at once (see Grow).
constexpr std::size_t LargeTextBytes = 1024 * 1024;

}  // namespace

void BodyReader::Admit(const Shape& shape) {
  shape_ = shape;
  state_ = State::Admitted;
  CheckInvariants();
}

void BodyReader::Begin(Ticks now) {
  due_ = now + std::chrono::duration_cast<std::chrono::nanoseconds>(settings_.Grace).count();
  state_ = State::Reading;
  CheckInvariants();
}

bool BodyReader::Start(std::string_view inHand, bool asked, Ticks now) {
  if (!asked) {
    Begin(now);
    // The body's bytes that came with the head count as any others.
    const std::size_t body =
        shape_.Declared
            ? static_cast<std::size_t>(std::min<std::uint64_t>(*shape_.Declared, inHand.size()))
            : inHand.size();
    Heard(body, now);
  }
  // The chunks' framing is bounded as its bytes arrive, whatever the reads that bring them.
  framing_.Restart();
  return !shape_.Chunked || framing_.Admits(inHand);
}

bool BodyReader::Arrived(std::string_view arrived, Ticks now) {
  Heard(arrived.size(), now);
  return !shape_.Chunked || framing_.Admits(arrived);
}

void BodyReader::Heard(std::size_t bytes, Ticks now) {
  // Each byte buys the body 1/rate of a second, never more than the credit ahead of now; bytes
  // that come after its time ran out still count.
  const auto rate = std::max<std::size_t>(settings_.MinBytesPerSecond, 1);
  const auto bought =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(1)) *
      static_cast<Ticks>(bytes) / static_cast<Ticks>(rate);
  due_ = std::min(due_ + bought.count(), now + settings_.Credit.count());
  CheckInvariants();
}

std::size_t BodyReader::Piece() const {
  return std::min(MaxReadBytes, room_.Budget().Capacity() / 16);
}

std::size_t BodyReader::ReadRoom(std::size_t textBytes) const {
  if (shape_.Drop) return MaxReadBytes;
  // A kept body's reads take room in the budget: they ask for no more than the body may still
  // bring (with a chunk's framing).
  const std::size_t most = MostBytes();
  const std::size_t left = most - std::min(most, textBytes);
  return std::min(Piece(), left + (shape_.Chunked ? MaxChunkLineBytes : 0));
}

std::size_t BodyReader::MostBytes() const {
  return shape_.Declared ? static_cast<std::size_t>(*shape_.Declared) : shape_.Limit;
}

std::size_t BodyReader::Grown(const std::string& text, std::size_t incoming) const {
  // The text doubles as it fills, never past what the body may grow to (bytes past its end in
  // the buffer are a next request's, not the body's).
  const std::size_t capacity = text.capacity();
  const std::size_t wanted = text.size() + incoming;
  if (wanted <= capacity) return capacity;
  return std::max(capacity, std::min(std::max(wanted, 2 * capacity), MostBytes()));
}

void BodyReader::Grow(std::string& text, std::size_t capacity) const {
  if (capacity <= text.capacity()) return;
  // A new text reserves exactly what was asked; growing the old one in place could double it
  // past the room taken. This PC's large upload (a package install) has its whole length
  // reserved at once instead: the system lends such a text its pages only as they are written,
  // so it holds what it has read, and the copy each doubling would make (the old text and the
  // new held at once, tens of megabytes) is not made.
  std::string grown;
  grown.reserve(settings_.Own && capacity > LargeTextBytes ? std::max(capacity, MostBytes())
                                                           : capacity);
  grown.append(text);
  text.swap(grown);
}

bool BodyReader::HasRoomFor(std::string& text, std::size_t incoming) {
  if (shape_.Drop) return true;
  const std::size_t capacity = Grown(text, incoming);
  // The text, and the read or the buffer that brings the bytes.
  if (capacity + incoming > room_.Held()) return false;
  Grow(text, capacity);
  return true;
}

BodyReader::Room BodyReader::RoomFor(std::string& text, std::size_t incoming, Resume then,
                                     Ticks now, const Wake& wake) {
  if (HasRoomFor(text, incoming)) return Room::Enough;
  const std::size_t need = Grown(text, incoming) + incoming;
  const auto token = ++wait_;
  const auto grant =
      room_.Grow(need - room_.Held(), [wake, token](bool taken) { wake(token, taken); });
  if (grant == BodyBudget::Grant::GivenUp) {
    state_ = State::GivenUp;
    CheckInvariants();
    return Room::GivenUp;
  }
  if (grant == BodyBudget::Grant::Waits) {
    // Nothing more of the body is read until its room comes, and no time runs out meanwhile:
    // the server is the one waiting, not the client.
    before_ = state_;
    state_ = State::Waiting;
    resume_ = then;
    heldSince_ = now;
    CheckInvariants();
    return Room::Waits;
  }
  // Taken at once: the text grows into it.
  [[maybe_unused]] const bool grown = HasRoomFor(text, incoming);
  assert(grown);
  return Room::Enough;
}

BodyReader::Woken BodyReader::RoomCame(WaitToken token, bool taken, Ticks now) {
  if (token != wait_ || state_ != State::Waiting) return Woken::Stale;
  resumed_ = std::exchange(resume_, Resume::None);
  if (!taken) {
    state_ = State::GivenUp;
    CheckInvariants();
    return Woken::GivenUp;
  }
  state_ = before_;
  // The time the body waited was the server's, not the client's.
  if (due_ != 0) due_ += now - heldSince_;
  CheckInvariants();
  return Woken::Resumed;
}

void BodyReader::Keep(std::size_t textBytes) {
  room_.Keep(textBytes);
  state_ = State::Kept;
  CheckInvariants();
}

bool BodyReader::LetGo() {
  if (!room_.Waiting()) return false;
  Reset();
  return true;
}

void BodyReader::Reset() {
  room_.Release();
  ++wait_;
  state_ = State::Idle;
  resume_ = Resume::None;
  due_ = 0;
  endInHand_ = false;
  CheckInvariants();
}

bool BodyReader::JudgeEndInHand(const InHand& hand) {
  if (!endInHand_) endInHand_ = EndAmong(hand);
  CheckInvariants();
  return endInHand_;
}

bool BodyReader::EndAmong(const InHand& hand) const {
  if (!shape_.Chunked) {
    // A declared length: what is still to come of it against what is in hand.
    return hand.Left && *hand.Left <= hand.Read.size() + hand.Queued;
  }
  // Chunks: their framing followed on through what is in hand, from where the body's reads left
  // it (from the start for a body its client was not asked for yet, which no read has taken).
  ChunkFramingBound ahead = framing_;
  if (state_ == State::Admitted || (state_ == State::Waiting && before_ == State::Admitted)) {
    ahead.Restart();
    ahead.Admits(hand.Read);
  }
  if (!ahead.ReachedEnd() && !ahead.Broken() && hand.Queued > 0 && hand.Peek) {
    ahead.Admits(hand.Peek(hand.Queued));
  }
  // A size line the parser refuses ends the body as surely: its request is answered 400.
  return ahead.ReachedEnd() || ahead.Broken();
}

void BodyReader::CheckInvariants() const {
#ifndef NDEBUG
  // Only a wait of this reader's own makes its holder wait.
  assert(!room_.Waiting() || state_ == State::Waiting);
  assert((resume_ != Resume::None) == (state_ == State::Waiting));
  switch (state_) {
    case State::Idle:
      assert(room_.Held() == 0 && due_ == 0 && !endInHand_);
      break;
    case State::Admitted:
      assert(due_ == 0);
      break;
    case State::Reading:
      assert(!shape_.Drop || room_.Held() == 0);
      break;
    case State::Waiting:
      assert(!shape_.Drop);
      assert(before_ == State::Admitted || before_ == State::Reading);
      assert((resume_ == Resume::Ask) == (before_ == State::Admitted));
      assert(before_ != State::Admitted || due_ == 0);
      break;
    case State::Kept:
      break;
    case State::GivenUp:
      assert(room_.Held() == 0);
      break;
  }
#endif
}

}  // namespace aislewing::host::detail
