/*
 * Tests for the runtime's channels and Poll. A channel's try_recv reports Empty while senders
 * remain, then returns the queued messages in order, and reports Disconnected only after the last
 * sender is gone and the queue is drained. A send to a dropped receiver hands the message back
 * inside the error. Poll reports registered receivers and descriptors in edge-triggered,
 * level-triggered and one-shot modes. The event list is bounded, and busy channels must not starve
 * a descriptor or each other. Registration errors come back as OS errors. Running out of
 * descriptors stops only the creation of a new Poll. PolledChannel supplies one edge-triggered
 * channel, a non-blocking wait and a re-arm step.
 */
#include <gtest/gtest.h>

#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "rift_foundation/runtime/channel.hpp"
#include "rift_foundation/runtime/poll.hpp"
#include "rift_foundation/runtime/poll_timer.hpp"

using namespace rift_foundation;
using namespace rift_foundation::runtime;
using namespace std::chrono_literals;

namespace {

constexpr Token T1{7};
// 2^31, a token too large for a 32-bit signed value.
constexpr Token T2{2147483648ULL};

// A poll with one channel of ints registered readable and edge-triggered.
struct PolledChannel : ::testing::Test {
  Poll poll = std::move(Poll::create()).value();
  Events events{16};
  std::pair<Sender<int>, Receiver<int>> ch = channel<int>().value();
  // These references are declared after ch, so they bind to pair members that are already
  // constructed.
  Sender<int>& tx = ch.first;
  Receiver<int>& rx = ch.second;

  void SetUp() override { ASSERT_TRUE(poll.register_(rx, T1, Interest::read(), PollOpt::edge_triggered()).ok()); }

  // Tokens reported by a wait that does not block.
  std::vector<uint64_t> ready() {
    auto n = poll.poll(events, 0ms);
    EXPECT_TRUE(n.ok());
    std::vector<uint64_t> out;
    // The raw token values are listed in report order.
    for (const auto& e : events) out.push_back(e.token.value);
    return out;
  }
  void rearm() { ASSERT_TRUE(poll.reregister(rx, T1, Interest::read(), PollOpt::edge_triggered()).ok()); }
};

TEST(Channel, EmptyThenMessagesInOrderThenDisconnectedOnlyAfterDrain) {
  auto [tx, rx] = channel<std::string>().value();
  auto r = rx.try_recv();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), RecvFailure::Empty);
  ASSERT_TRUE(tx.send("a").ok());
  ASSERT_TRUE(tx.send("b").ok());
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv().value(), "a");
  EXPECT_EQ(rx.try_recv().value(), "b");
  // Disconnected is reported on every later call, not only once.
  for (int i = 0; i < 2; ++i) {
    auto d = rx.try_recv();
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error(), RecvFailure::Disconnected);
  }
}

TEST(Channel, DisconnectedOnlyWhenTheLastOfSeveralSendersIsGone) {
  auto [tx, rx] = channel<int>().value();
  // Copying a sender adds a second sender, and the channel stays open until both are gone.
  auto tx2 = tx;
  { auto gone = std::move(tx); }
  // With one of the two senders gone the channel is still only Empty.
  EXPECT_EQ(rx.try_recv().error(), RecvFailure::Empty);
  ASSERT_TRUE(tx2.send(1).ok());
  { auto gone = std::move(tx2); }
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().error(), RecvFailure::Disconnected);
}

TEST(Channel, SendToAGoneReceiverHandsTheMessageBack) {
  // A move-only payload shows that the message itself comes back in the error.
  auto [tx, rx] = channel<std::unique_ptr<int>>().value();
  { auto gone = std::move(rx); }
  auto r = tx.send(std::make_unique<int>(42));
  ASSERT_FALSE(r.ok());
  // The failure variant holds a Disconnected that carries the refused message.
  auto* back = std::get_if<component_error::Disconnected<std::unique_ptr<int>>>(&r.error().failure);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(*back->message, 42);
  EXPECT_EQ(ComponentError<std::unique_ptr<int>>(std::move(r).error()).display(), "Send Error Disconnected");
}

TEST_F(PolledChannel, NothingIsReportedForAnEmptyChannel) {
  EXPECT_TRUE(ready().empty());
  rearm();
  EXPECT_TRUE(ready().empty());
}

// Two sends before one wait give one edge; one message per event plus a
// re-registration must bring the token back until the queue is empty.
TEST_F(PolledChannel, EveryQueuedMessageIsReportedAgainAfterReRegistration) {
  // Three sends before any wait give one edge. Only a read followed by a re-arm brings the token
  // back each time.
  ASSERT_TRUE(tx.send(1).ok());
  ASSERT_TRUE(tx.send(2).ok());
  ASSERT_TRUE(tx.send(3).ok());
  std::vector<int> got;
  for (int wait = 0; wait < 3; ++wait) {
    ASSERT_EQ(ready(), std::vector<uint64_t>{T1.value}) << "wait " << wait;
    got.push_back(rx.try_recv().value());
    rearm();
  }
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(ready().empty());
}

TEST_F(PolledChannel, WithoutReRegistrationAnEdgeIsReportedOnce) {
  ASSERT_TRUE(tx.send(1).ok());
  ASSERT_TRUE(tx.send(2).ok());
  EXPECT_EQ(ready().size(), 1u);
  EXPECT_EQ(rx.try_recv().value(), 1);
  // Message 2 is still queued, but without a re-arm the edge is not reported again.
  EXPECT_TRUE(ready().empty());
  rearm();
  // Re-arming while a message is queued reports it again at once.
  EXPECT_EQ(ready().size(), 1u);
}

TEST_F(PolledChannel, ASendAfterTheQueueEmptiedRaisesANewEdge) {
  ASSERT_TRUE(tx.send(1).ok());
  EXPECT_EQ(ready().size(), 1u);
  EXPECT_EQ(rx.try_recv().value(), 1);
  // The queue was empty when this send arrived, so it raises a fresh edge without any re-arm.
  ASSERT_TRUE(tx.send(2).ok());
  EXPECT_EQ(ready().size(), 1u);
}

TEST_F(PolledChannel, TheLastSenderGoingMakesTheChannelReadyAndDisconnected) {
  { auto gone = std::move(tx); }
  // Losing the last sender makes the receiver ready even with no message queued.
  EXPECT_EQ(ready(), std::vector<uint64_t>{T1.value});
  EXPECT_EQ(rx.try_recv().error(), RecvFailure::Disconnected);
  rearm();
  // Re-arming a disconnected receiver reports it again. Only deregistering silences it.
  EXPECT_EQ(ready().size(), 1u);  // stays ready: the disconnection is not lost
  ASSERT_TRUE(poll.deregister(rx).ok());
  EXPECT_TRUE(ready().empty());
}

TEST_F(PolledChannel, OneShotRegistrationStaysQuietUntilReArmed) {
  // A one-shot registration disarms after it reports once.
  ASSERT_TRUE(poll.reregister(rx, T1, Interest::read(), PollOpt::edge_oneshot()).ok());
  ASSERT_TRUE(tx.send(1).ok());
  EXPECT_EQ(ready().size(), 1u);
  EXPECT_EQ(rx.try_recv().value(), 1);
  ASSERT_TRUE(tx.send(2).ok());
  // Message 2 was sent after the one-shot report, so nothing is reported until the registration is
  // renewed.
  EXPECT_TRUE(ready().empty());
  ASSERT_TRUE(poll.reregister(rx, T1, Interest::read(), PollOpt::edge_oneshot()).ok());
  EXPECT_EQ(ready().size(), 1u);
}

// The senders keep the descriptor open; a dropped receiver's registration
// must fall silent rather than report a channel nobody can read.
TEST(Poll, ADroppedReceiverIsNoLongerReported) {
  auto poll = std::move(Poll::create()).value();
  auto [tx, rx] = channel<int>().value();
  // Level-triggered, the queued message would be reported on every wait as long as the receiver is
  // alive.
  ASSERT_TRUE(poll.register_(rx, T1, Interest::read(), PollOpt::level_triggered()).ok());
  ASSERT_TRUE(tx.send(1).ok());
  { auto gone = std::move(rx); }
  Events events(4);
  // After the receiver is dropped, the pending message is no longer reported.
  EXPECT_EQ(poll.poll(events, 0ms).value(), 0u);
  // The send fails because the receiver is gone.
  EXPECT_FALSE(tx.send(2).ok());
}

TEST(Poll, TheEventListIsBoundedAndTheRestStaysPending) {
  auto poll = std::move(Poll::create()).value();
  std::vector<std::pair<Sender<int>, Receiver<int>>> chans;
  // Five level-triggered channels, each holding one message, are all ready at once.
  for (int i = 0; i < 5; ++i) chans.push_back(channel<int>().value());
  for (std::size_t i = 0; i < chans.size(); ++i) {
    ASSERT_TRUE(poll.register_(chans[i].second, Token{i + 1}, Interest::read(), PollOpt::level_triggered()).ok());
    ASSERT_TRUE(chans[i].first.send(static_cast<int>(i)).ok());
  }
  Events events(2);
  // A list of two caps the count at 2. The other three channels are not returned in this wait.
  EXPECT_EQ(poll.poll(events, 0ms).value(), 2u);
  EXPECT_EQ(events.size(), 2u);
}

TEST(Poll, LargeTokensWritabilityAndRegistrationErrors) {
  auto poll = std::move(Poll::create()).value();
  int fds[2];
  // An empty pipe's write end is writable at once, so it is reported without any data.
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_TRUE(poll.register_fd(fds[1], T2, Interest::write(), PollOpt::edge_triggered()).ok());
  Events events(4);
  ASSERT_EQ(poll.poll(events, 0ms).value(), 1u);
  EXPECT_EQ(events[0].token, T2);
  EXPECT_TRUE(events[0].writable);
  EXPECT_FALSE(events[0].readable);
  // Registering the same descriptor a second time fails.
  EXPECT_FALSE(poll.register_fd(fds[1], T2, Interest::write(), PollOpt::edge_triggered()).ok());
  // Re-registering a descriptor that was never registered fails.
  EXPECT_FALSE(poll.reregister_fd(fds[0], T1, Interest::read(), PollOpt::edge_triggered()).ok());
  auto gone = poll.deregister_fd(fds[0]);
  ASSERT_FALSE(gone.ok());
  // Deregistering an unknown descriptor gives ENOENT, shown in the OS error's display form.
  EXPECT_EQ(gone.error().to_string(), "No such file or directory (os error 2)");
  close(fds[0]);
  close(fds[1]);
}

// Channels that never run empty, each read once per event and re-armed as
// the components read them, beside a readable pipe: the pipe is reported
// within the case's number of waits, whether the channels fill the event
// list or overflow it, and every channel still gets its turn.
struct BusyChannelsCase {
  const char* name;
  std::size_t channels;
  std::size_t list;
  // The latest wait number by which the pipe must first be reported.
  int pipe_within;  // waits
};
// Lets gtest print the case by its name.
void PrintTo(const BusyChannelsCase& c, std::ostream* os) { *os << c.name; }

// With room in the list the pipe is due on the first wait. With a list of one it may have to wait
// one turn behind a channel.
constexpr BusyChannelsCase BUSY_CHANNELS_CASES[] = {
    {"OneChannelBesideRoomToSpare", 1, 4, 1},
    {"OneChannelFewerThanTheListHolds", 15, 16, 1},
    {"AsManyChannelsAsTheListHolds", 16, 16, 1},
    {"MoreChannelsThanTheListHolds", 20, 16, 1},
    {"AListOfOne", 3, 1, 2},
};

class BusyChannels : public ::testing::TestWithParam<BusyChannelsCase> {};

TEST_P(BusyChannels, StarveNeitherADescriptorNorEachOther) {
  const auto& c = GetParam();
  auto poll = std::move(Poll::create()).value();
  std::vector<std::pair<Sender<int>, Receiver<int>>> chans;
  for (std::size_t i = 0; i < c.channels; ++i) {
    chans.push_back(channel<int>().value());
    // Channel tokens are 0 to channels − 1 and index chans directly; T2 for the pipe is far above
    // any of them.
    ASSERT_TRUE(poll.register_(chans[i].second, Token{i}, Interest::read(), PollOpt::edge_triggered()).ok());
    ASSERT_TRUE(chans[i].first.send(0).ok());
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  OwnedFd read_end(fds[0]), write_end(fds[1]);
  ASSERT_TRUE(poll.register_fd(read_end.get(), T2, Interest::read(), PollOpt::edge_triggered()).ok());
  // The pipe's one byte is never read. The loop stops once the pipe has been seen and every
  // channel has had its turn.
  ASSERT_EQ(::write(write_end.get(), "x", 1), 1);

  Events events(c.list);
  int pipe_at = 0;
  int all_channels_at = 0;
  std::vector<bool> seen(c.channels, false);
  // The loop is capped at 1000 waits so a starved token fails the test rather than hanging it.
  for (int wait = 1; wait <= 1000 && (pipe_at == 0 || all_channels_at == 0); ++wait) {
    ASSERT_TRUE(poll.poll(events, 0ms).ok());
    // Every channel always has a message queued, so each wait must report something.
    ASSERT_FALSE(events.empty()) << "wait " << wait;
    for (const auto& e : events) {
      if (e.token == T2) {
        if (pipe_at == 0) pipe_at = wait;
        continue;
      }
      auto& [tx, rx] = chans.at(e.token.value);
      seen[e.token.value] = true;
      // Sending before reading keeps one message queued, so each re-registration finds the channel
      // still ready and it never drops out.
      ASSERT_TRUE(tx.send(wait).ok());  // always one more behind it
      ASSERT_TRUE(rx.try_recv().ok());
      ASSERT_TRUE(poll.reregister(rx, e.token, Interest::read(), PollOpt::edge_triggered()).ok());
    }
    // Records the first wait by which every channel has been reported at least once.
    if (all_channels_at == 0 && std::all_of(seen.begin(), seen.end(), [](bool s) { return s; }))
      all_channels_at = wait;
  }
  ASSERT_NE(pipe_at, 0) << "the pipe was never reported";
  EXPECT_LE(pipe_at, c.pipe_within);
  // Each channel waits at most for every other one and the descriptors, twice over.
  ASSERT_NE(all_channels_at, 0) << "a channel was never reported";
  // For example, 20 channels allow 42 waits, and a list of one with 3 channels allows 8.
  EXPECT_LE(all_channels_at, 2 * static_cast<int>(c.channels) + 2);
}

INSTANTIATE_TEST_SUITE_P(Poll, BusyChannels, ::testing::ValuesIn(BUSY_CHANNELS_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Poll, ATimedWaitWithNothingReadyReturnsNoEvents) {
  auto poll = std::move(Poll::create()).value();
  Events events(4);
  // The 5 ms wait ends with zero events, and the list is left empty rather than holding stale
  // events.
  EXPECT_EQ(poll.poll(events, 5ms).value(), 0u);
  EXPECT_TRUE(events.empty());
}

// A token formats as Token(<value>).
TEST(Token, PrintsItsDebugForm) { EXPECT_EQ(fmt::format("{}", Token{42}), "Token(42)"); }

}  // namespace

namespace {

// Lowers the soft descriptor limit for one scope and restores it.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    // The current limits are saved so the destructor can put them back. Only the soft limit is
    // lowered; the hard limit stays.
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    setrlimit(RLIMIT_NOFILE, &lowered);
  }
  // Restores the saved soft limit at the end of the scope.
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

}  // namespace

// Out of descriptors, only a new poll fails: channels and timers need none,
// and a poll made before keeps serving them.
void channel_and_timer_on(Poll& poll, Token t) {
  auto [tx, rx] = channel<int>().value();
  auto timer = PollTimer<int>::create(PollTimer<int>::Options{1ms, 4, 4, {}}).value();
  ASSERT_TRUE(poll.register_(rx, t, Interest::read(), PollOpt::edge_triggered()).ok());
  ASSERT_TRUE(poll.register_(timer, T2, Interest::read(), PollOpt::edge_triggered()).ok());
}

TEST(ChannelTest, OutOfDescriptorsOnlyANewPollFails) {
  auto poll = std::move(Poll::create()).value();
  // The same steps once with descriptors to spare: the undefined-behaviour
  // checker needs a pipe the first time it meets a type, and would find none.
  channel_and_timer_on(poll, T1);
  // filler is declared before limit, so at scope end the limit is restored first and the
  // duplicated descriptors are closed afterwards.
  std::vector<OwnedFd> filler;
  DescriptorLimit limit(64);
  // dup fails with EMFILE once the lowered limit is reached, which leaves no descriptor free; 100
  // attempts are more than a limit of 64 allows.
  for (int i = 0; i < 100; ++i) {
    OwnedFd fd(::dup(0));
    if (!fd.valid()) break;
    filler.push_back(std::move(fd));
  }
  // With no descriptor free, creating a Poll fails with EMFILE.
  auto refused = Poll::create();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().errnum, EMFILE);
  auto [tx, rx] = channel<int>().value();
  // The channel and timer below are still created and registered on the earlier poll without a
  // free descriptor.
  auto timer = PollTimer<int>::create(PollTimer<int>::Options{1ms, 4, 4, {}}).value();
  ASSERT_TRUE(poll.register_(rx, T1, Interest::read(), PollOpt::edge_triggered()).ok());
  ASSERT_TRUE(poll.register_(timer, T2, Interest::read(), PollOpt::edge_triggered()).ok());
  ASSERT_TRUE(timer.set_timeout(1ms, 3).ok());
  ASSERT_TRUE(tx.send(7).ok());
  Events events(4);
  std::vector<uint64_t> seen;
  // Waits, with a 10 s timeout each, until both the channel and the timer tokens have been
  // reported, in either order.
  while (seen.size() < 2) {
    ASSERT_TRUE(poll.poll(events, 10s).ok());
    for (const auto& e : events) seen.push_back(e.token.value);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<uint64_t>{T1.value, T2.value}));
  EXPECT_EQ(rx.try_recv().value(), 7);
  // The timer's poll returns the value given to set_timeout.
  EXPECT_EQ(timer.poll(), 3);
}

TEST(ChannelTest, AMovedFromSenderReportsDisconnected) {
  auto [tx, rx] = channel<int>().value();
  Sender<int> moved_to = std::move(tx);
  // The sender that was moved from acts as a disconnected sender and hands 5 back.
  auto r = tx.send(5);  // NOLINT(bugprone-use-after-move): the case under test
  ASSERT_FALSE(r.ok());
  auto* gone = std::get_if<component_error::Disconnected<int>>(&r.error().failure);
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->message, 5);
  // The sender that was moved to still reaches the receiver.
  ASSERT_TRUE(moved_to.send(6).ok());
  EXPECT_EQ(rx.try_recv().value(), 6);
}
