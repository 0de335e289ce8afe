/*
 * Plays scripted bodies against a BodyReader whose budget is shared with a second address, and
 * compares what comes of each step, and where given the deadline, with what the table wants. Each
 * table entry gets a fresh ReaderBench and has its shape admitted first; Run then turns one step
 * after another into calls on the reader or on the other holder. Time comes from the steps, so no
 * real clock blurs a deadline. Steps build on one another through the budget, the text read so far
 * and the wakes not yet delivered, so their order matters.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/detail/BodyBudget.hpp"
#include "host/detail/BodyReader.hpp"

namespace aislewing::host::detail {
namespace {

/// What a step does, as the session would: its reads, its waits for room, its client's end.
enum class ReadOp {
  Start,  ///< the reading begins with Bytes in hand (Asked: after "100 Continue")
  Ask,    ///< room for the first read of N bytes before the client is asked for its body
  Begin,  ///< the client is asked for its body: its time begins
  Read,   ///< a read of Bytes: room for them first, then they arrive and are parsed
  Hold,   ///< another address's body asks for N more
  Free,   ///< the other address's body goes
  Wake,   ///< the session takes the last wake up on its strand
  Judge,  ///< the client has ended its side: Bytes read and not parsed, Queued in the system
  Keep,   ///< the body is whole
  LetGo,  ///< the connection closes
  Reset,  ///< the next request
};

// The table fills this by position, so a new field belongs at the end with a default, as Queued
// and Asked have.
struct ReadStep {
  ReadOp What;
  std::int64_t AtMs = 0;    ///< the server's clock
  std::string Bytes;        ///< what the step brings
  std::size_t N = 0;        ///< what the step asks for
  std::string Want;         ///< what comes of it
  std::int64_t DueMs = -1;  ///< the reader's deadline after it (0: none runs); -1 not checked
  // Counted apart from Bytes: Judge hands over its size, and its content only through a callback.
  std::string Queued = {};
  // Set on the Start steps that follow a Begin, where the time already runs.
  bool Asked = false;
};

struct ReadCase {
  const char* Name;
  BodyReader::Shape Shape;
  std::vector<ReadStep> Steps;
  // Two cases pass 1 << 20 instead, so that their large reads meet no wait.
  std::size_t BudgetBytes = 1600;  ///< a read's piece is 100 of it, the reserve 200
};

// One tick is a nanosecond: a DueMs of 5000 stands for a deadline of 5'000'000'000, more than 32
// bits hold.
constexpr std::int64_t ReaderTicksPerMs = 1'000'000;

/// One body read against a budget shared with one other address ("b"), on a clock the steps set.
class ReaderBench {
 public:
  // Every DueMs in the table is worked out from the 1000 bytes a second, the 5 s and the 30 s
  // given here; changing one means working them out again.
  explicit ReaderBench(std::size_t budgetBytes)
      : budget_(budgetBytes),
        reader_(budget_, "a", {1000, std::chrono::seconds(5), std::chrono::seconds(30), 64, false}),
        other_(budget_, "b") {}

  /// Runs `step` and says what came of it.
  std::string Run(const ReadStep& step, const BodyReader::Shape& shape) {
    const auto now = step.AtMs * ReaderTicksPerMs;
    // A wake is only written down here, since it comes from inside a call on the budget. The Wake
    // step delivers it later, which leaves space for a step in between, such as the Reset that
    // makes it stale.
    const auto wake = [this](BodyReader::WaitToken token, bool taken) {
      wakes_.emplace_back(token, taken);
    };
    switch (step.What) {
      case ReadOp::Start:
        // Bytes buy time here only up to the body's limit: 500 bytes for a body of at most 100
        // give 5000 + 100 = 5100. They are not added to text_. A second Start begins anew, as the
        // framing case does after its first is refused.
        return reader_.Start(step.Bytes, step.Asked, now) ? "started" : "framing refused";
      case ReadOp::Ask:
        // The Resume given here comes back from Resumed() once the room is there, and so tells a
        // wait before the client was asked from one in the middle of reading.
        return Said(reader_.RoomFor(text_, step.N, BodyReader::Resume::Ask, now, wake));
      case ReadOp::Begin:
        // The grace runs from this moment: begun at 9000, the body is due at 14000, and the Start
        // that follows with Asked set leaves that as it is.
        reader_.Begin(now);
        return "begun";
      case ReadOp::Read: {
        const auto room =
            reader_.RoomFor(text_, step.Bytes.size(), BodyReader::Resume::Parse, now, wake);
        // The bytes of a read that waits are dropped, so the table repeats the Read after its Wake
        // and they buy time once.
        if (room != BodyReader::Room::Enough) return Said(room);
        // Each byte moves the deadline by 1 ms, up to 30 s from now: 300 bytes turn 5000 into
        // 5300, while 40000 bytes at 100 would give 45000 and are cut to 30100.
        if (!reader_.Arrived(step.Bytes, now)) return "framing refused";
        text_ += step.Bytes;
        return "read";
      }
      case ReadOp::Hold:
        // This can end the reader's own wait within the call: in the case where it is given up,
        // the other body gets its 500 because the reader's room goes, and that wake is left in
        // wakes_.
        switch (other_.Grow(step.N, [](bool) {})) {
          case BodyBudget::Grant::Taken:
            return "held";
          case BodyBudget::Grant::Waits:
            return "other waits";
          case BodyBudget::Grant::GivenUp:
            return "other given up";
        }
        return "";
      case ReadOp::Free:
        // Room that comes back is handed out within this call, so a waiting reader's wake is in
        // wakes_ by the time it returns.
        other_.Release();
        return "freed";
      case ReadOp::Wake: {
        if (wakes_.empty()) return "no wake";
        // Copied, not bound by reference, because the next line empties the vector.
        const auto [token, taken] = wakes_.back();
        wakes_.clear();
        // The time left when the wait began runs on from now: due at 5000 and held back at 1000,
        // the body had 4000 left, so waking at 3000 makes it due at 7000.
        switch (reader_.RoomCame(token, taken, now)) {
          case BodyReader::Woken::Stale:
            return "stale";
          case BodyReader::Woken::GivenUp:
            return "given up";
          case BodyReader::Woken::Resumed:
            return reader_.Resumed() == BodyReader::Resume::Ask ? "resumed: ask" : "resumed: parse";
        }
        return "";
      }
      case ReadOp::Judge: {
        BodyReader::InHand hand{step.Bytes, step.Queued.size(), std::nullopt,
                                [&](std::size_t bytes) { return step.Queued.substr(0, bytes); }};
        // With 300 declared and 100 read, 200 are left: 50 in hand and 150 queued reach the end,
        // 149 do not. The subtraction is unsigned, so text_ must not outgrow the declared size.
        // Chunked bodies leave this empty, and their end has to be found in the framing.
        if (shape.Declared) hand.Left = *shape.Declared - text_.size();
        return reader_.JudgeEndInHand(hand) ? "end in hand" : "end not in hand";
      }
      case ReadOp::Keep:
        reader_.Keep(text_.capacity());
        // The budget must count exactly the memory the text takes, its capacity and not its size;
        // otherwise this says "kept 0", which no step wants. It holds only while the other address
        // has no room.
        return "kept " + std::to_string(budget_.Used() == text_.capacity() ? text_.size() : 0);
      case ReadOp::LetGo:
        return reader_.LetGo() ? "let go" : "none waits";
      case ReadOp::Reset:
        reader_.Reset();
        // The text belongs to the bench, so resetting the reader does not clear it.
        text_.clear();
        return "reset";
    }
    return "";
  }

  BodyReader& Reader() { return reader_; }
  const BodyBudget& Budget() const { return budget_; }

 private:
  static std::string Said(BodyReader::Room room) {
    switch (room) {
      case BodyReader::Room::Enough:
        return "enough";
      case BodyReader::Room::Waits:
        return "waits";
      case BodyReader::Room::GivenUp:
        return "given up";
    }
    return "";
  }

  /// Before the holders, whose ends may still wake the reader.
  std::vector<std::pair<BodyReader::WaitToken, bool>> wakes_;
  // Declared before the two holders that use it, so that it is destroyed after them.
  BodyBudget budget_;
  BodyReader reader_;
  // Destroyed before the reader, and its room coming back may then serve a reader still waiting,
  // as where a case ends on an Ask that waits.
  BodyBudget::Holder other_;
  std::string text_;
};

// Holds no line end, so after "1;" it makes one chunk line that runs on past its bound.
std::string Filler(std::size_t count) {
  return std::string(count, 'x');
}

TEST(BodyReader, ReadsABodyWithinItsRoomAndItsTimeWhateverItsReadsAndWaits) {
  // The client must keep up 1000 bytes a second (a byte buys 1 ms) after a grace of 5 s; its
  // bytes buy at most 30 s ahead.
  const BodyReader::Shape declared300{300, 300, false, false};
  const BodyReader::Shape chunked{std::nullopt, 1300, true, false};
  // The bench does not act on a deadline that has passed: the trickling body is still read at 6000
  // though it was due at 5002. Stopping it is left to whoever asks for Deadline().
  const ReadCase cases[] = {
      {"a body in one read",
       declared300,
       {{ReadOp::Start, 0, "", 0, "started", 5000},
        {ReadOp::Read, 1000, Filler(300), 0, "read", 5300},
        {ReadOp::Keep, 1000, "", 0, "kept 300", 5300}}},
      {"a body in many reads",
       declared300,
       {{ReadOp::Start, 0, "", 0, "started", 5000},
        {ReadOp::Read, 1000, Filler(100), 0, "read", 5100},
        {ReadOp::Read, 2000, Filler(100), 0, "read", 5200},
        {ReadOp::Read, 3000, Filler(100), 0, "read", 5300},
        {ReadOp::Keep, 3000, "", 0, "kept 300", 5300}}},
      {"a quick body buys no more than the credit ahead of now",
       {40000, 40000, false, false},
       {{ReadOp::Start, 0, "", 0, "started", 5000},
        {ReadOp::Read, 100, Filler(40000), 0, "read", 30100}},
       1 << 20},
      {"trickling under the rate: its time runs out between its bytes",
       declared300,
       {{ReadOp::Start, 0, "", 0, "started", 5000},
        {ReadOp::Read, 4000, Filler(1), 0, "read", 5001},
        {ReadOp::Read, 5000, Filler(1), 0, "read", 5002},
        {ReadOp::Read, 6000, Filler(1), 0, "read", 5003}}},
      {"trickling over the rate: its time stays ahead",
       declared300,
       {{ReadOp::Start, 0, "", 0, "started", 5000},
        {ReadOp::Read, 4900, Filler(100), 0, "read", 5100},
        {ReadOp::Read, 5050, Filler(100), 0, "read", 5200},
        {ReadOp::Read, 5150, Filler(100), 0, "read", 5300}}},
      {"bytes that came with the head buy time, as much as the body may be",
       {100, 100, false, false},
       {{ReadOp::Start, 0, Filler(500), 0, "started", 5100}}},
      {"bytes in hand after a \"100 Continue\" do not, as its time already runs",
       declared300,
       {{ReadOp::Begin, 0, "", 0, "begun", 5000},
        {ReadOp::Start, 1000, Filler(200), 0, "started", 5000, "", true}}},
      {"waiting for room, then served: the wait is the server's time",
       declared300,
       {{ReadOp::Hold, 0, "", 1100, "held"},
        {ReadOp::Start, 0, "", 0, "started", 5000},
        {ReadOp::Read, 1000, Filler(300), 0, "waits", 0},
        {ReadOp::Wake, 2000, "", 0, "no wake", 0},
        {ReadOp::Free, 3000, "", 0, "freed", 0},
        {ReadOp::Wake, 3000, "", 0, "resumed: parse", 7000},
        {ReadOp::Read, 3000, Filler(300), 0, "read", 7300},
        {ReadOp::Keep, 3000, "", 0, "kept 300", 7300}}},
      {"waiting for room before it is asked for: no time runs until it is",
       declared300,
       {{ReadOp::Hold, 0, "", 1200, "held"},
        {ReadOp::Ask, 0, "", 300, "waits", 0},
        {ReadOp::Free, 9000, "", 0, "freed", 0},
        {ReadOp::Wake, 9000, "", 0, "resumed: ask", 0},
        {ReadOp::Begin, 9000, "", 0, "begun", 14000},
        {ReadOp::Start, 9000, "", 0, "started", 14000, "", true}}},
      {"given up: every body holding room waits, and it holds most",
       {1200, 1200, false, false},
       {{ReadOp::Hold, 0, "", 200, "held"},
        {ReadOp::Start, 0, "", 0, "started", 5000},
        {ReadOp::Read, 0, Filler(500), 0, "read", 5500},
        {ReadOp::Read, 0, Filler(500), 0, "waits", 0},
        {ReadOp::Hold, 0, "", 500, "held"},
        {ReadOp::Wake, 0, "", 0, "given up"}}},
      {"closed while it waits: its wait and its room go",
       declared300,
       {{ReadOp::Hold, 0, "", 1100, "held"},
        {ReadOp::Start, 0, "", 0, "started", 5000},
        {ReadOp::Read, 0, Filler(300), 0, "waits", 0},
        {ReadOp::LetGo, 0, "", 0, "let go"},
        {ReadOp::Free, 0, "", 0, "freed"},
        {ReadOp::Wake, 0, "", 0, "no wake"},
        {ReadOp::LetGo, 0, "", 0, "none waits"}}},
      {"a wake that comes after its body went does nothing",
       declared300,
       {{ReadOp::Hold, 0, "", 1100, "held"},
        {ReadOp::Start, 0, "", 0, "started", 5000},
        {ReadOp::Read, 0, Filler(300), 0, "waits", 0},
        {ReadOp::Free, 0, "", 0, "freed"},
        {ReadOp::Reset, 0, "", 0, "reset", 0},
        {ReadOp::Wake, 0, "", 0, "stale", 0}}},
      {"its client ends its side with the end in hand: judged once",
       declared300,
       {{ReadOp::Start, 0, "", 0, "started"},
        {ReadOp::Read, 0, Filler(100), 0, "read"},
        {ReadOp::Judge, 0, Filler(50), 0, "end in hand", -1, Filler(150)},
        {ReadOp::Judge, 0, "", 0, "end in hand"}}},
      {"its client ends its side with the end not in hand",
       declared300,
       {{ReadOp::Start, 0, "", 0, "started"},
        {ReadOp::Read, 0, Filler(100), 0, "read"},
        {ReadOp::Judge, 0, Filler(50), 0, "end not in hand", -1, Filler(149)}}},
      {"chunks before it is asked for: their end among the bytes read",
       chunked,
       {{ReadOp::Hold, 0, "", 1200, "held"},
        {ReadOp::Ask, 0, "", 300, "waits"},
        {ReadOp::Judge, 0, "5\r\nhello\r\n0\r\n\r\n", 0, "end in hand"}}},
      {"chunks: their end among the bytes the system holds",
       chunked,
       {{ReadOp::Start, 0, "", 0, "started"},
        {ReadOp::Read, 0, "5\r\nhello\r\n", 0, "read"},
        {ReadOp::Judge, 0, "", 0, "end in hand", -1, "0\r\n\r\n"}}},
      {"chunks: the last chunk, but not its trailers' end",
       chunked,
       {{ReadOp::Start, 0, "", 0, "started"},
        {ReadOp::Read, 0, "5\r\nhello\r\n", 0, "read"},
        {ReadOp::Judge, 0, "", 0, "end not in hand", -1, "0\r\nX: y\r\n"}}},
      {"chunks: a size line the parser refuses ends the body as surely",
       chunked,
       {{ReadOp::Start, 0, "", 0, "started"},
        {ReadOp::Read, 0, "zz\r\n", 0, "read"},
        {ReadOp::Judge, 0, "", 0, "end in hand"}}},
      {"chunks: framing past its bounds with the head, or in a read",
       {std::nullopt, 100000, true, false},
       {{ReadOp::Start, 0, "1;" + Filler(MaxChunkLineBytes), 0, "framing refused"},
        {ReadOp::Start, 0, "1\r\n", 0, "started"},
        {ReadOp::Read, 0, "a\r\n2;" + Filler(MaxChunkLineBytes), 0, "framing refused"}},
       1 << 20},
      {"a body thrown away takes no room",
       {5000, 5000, false, true},
       {{ReadOp::Hold, 0, "", 1300, "held"},
        {ReadOp::Start, 0, "", 0, "started", 5000},
        {ReadOp::Read, 0, Filler(5000), 0, "read", 10000}}},
  };
  for (const auto& c : cases) {
    ReaderBench bench(c.BudgetBytes);
    // Once for each case and before any step; a Reset step does not admit the shape again.
    bench.Reader().Admit(c.Shape);
    for (std::size_t i = 0; i < c.Steps.size(); ++i) {
      const auto& step = c.Steps[i];
      // A failed step does not stop its case, so later failures may merely follow from the first.
      EXPECT_EQ(bench.Run(step, c.Shape), step.Want) << c.Name << ", step " << i;
      // A DueMs of 0 is checked too, which holds a waiting body to having no deadline at all.
      if (step.DueMs >= 0) {
        EXPECT_EQ(bench.Reader().Deadline(), step.DueMs * ReaderTicksPerMs)
            << c.Name << ", step " << i;
      }
    }
  }
}

}  // namespace
}  // namespace aislewing::host::detail
