#ifndef OSTREL_FRONTEND_CLOUD_PAIRING_H
#define OSTREL_FRONTEND_CLOUD_PAIRING_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/frontend/cloud_message.h"
#include "ostrel/frontend/console.h"

namespace ostrel
{
// How many clouds of one topic wait to be paired before the oldest is given up
// (ten seconds of a 10 Hz driver): the node's synchroniser holds as many.
constexpr std::uint32_t kPairingQueueSize = 100;

// Watches the stamps handed to a pairing for the two events after which it
// must start over: a topic's stamps going back (a bag or a clock restarted)
// and a stamp decades away from the clouds that wait.
class StampWatch
{
public:
  // Empty while the pairing may take the cloud of topic `index` (0 parent, 1
  // child) as it is, otherwise the warning to give before it starts over from
  // this cloud. Either way the stamp is noted.
  std::optional<std::string> Check(int index, std::int64_t stamp_ns);

private:
  void Reset();

  double newest_stamp_[2];  // per topic, since the pairing last restarted
  double oldest_stamp_;     // of both topics, since the pairing last restarted

public:
  StampWatch() { Reset(); }
};

// The default of max_waiting_mb: at 10 Hz, a partner's cloud comes within a few of the other's, and
// eight clouds of two million 32-byte points fit.
constexpr int kDefaultMaxWaitingMb = 512;

// Bounds in bytes what a pairing holds while it waits for partners, as the
// stamp watch watches stamps: with one topic silent, the queue of the other
// would otherwise hold a hundred clouds (3 GB of two-million-point ones).
class WaitingBound
{
public:
  explicit WaitingBound(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // Notes a cloud handed to the pairing (of topic `index`, with `bytes` of
  // points), which holds it while `held` says so. True when the clouds it
  // holds are past the bound: the pairing must start over, after saying
  // `warning` when that is not empty (it is said once until Paired).
  bool Exceeded(int index, std::function<bool()> held, std::size_t bytes, std::string& warning);

  // A pair was released: the next overflow is said again.
  void Paired() { said_ = false; }
  // The pairing started over and holds nothing.
  void Reset() { waiting_.clear(); }

private:
  struct Waiting
  {
    std::function<bool()> held;
    int index;
    std::size_t bytes;
  };
  std::size_t max_bytes_;
  std::vector<Waiting> waiting_;
  bool said_ = false;
};

// Matches the parent's and the child's clouds into pairs by stamp, for every
// front end alike: live topics and recorded data must pair the same clouds.
// The pairs are those of message_filters' approximate-time policy over the same
// two streams with the same queue size (its default age penalty, no bound on
// the interval), so that a recording pairs as the live node would pair it.
class CloudPairing
{
public:
  typedef CloudMessage::ConstPtr CloudMsg;
  typedef std::function<void(const CloudMsg& parent, const CloudMsg& child)> PairHandler;
  typedef std::function<void(const UserLines& lines)> LineHandler;

  // `on_pair` runs inside Add for every pair the policy releases, `on_lines`
  // (when given) for what to tell the user, before the pairs that follow it.
  // Without `on_lines` a restart is silent, for a pass that only counts what a
  // real one will say. Clouds that wait hold at most `max_waiting_bytes` of
  // points (WaitingBound): past it, the pairing starts over.
  explicit CloudPairing(PairHandler on_pair, LineHandler on_lines = nullptr,
                        std::uint32_t queue_size = kPairingQueueSize,
                        std::size_t max_waiting_bytes = std::size_t{kDefaultMaxWaitingMb} << 20);

  // One cloud of the parent's topic (`index` 0) or the child's (1), in arrival order.
  void Add(int index, const CloudMsg& msg);

  // Releases the pairs still waiting at the end of a recording. The policy
  // holds a pair until it sees later clouds of both topics, which live topics
  // soon deliver; a recording never does.
  void Finish();

private:
  struct Candidate
  {
    CloudMsg clouds[2];
    std::int64_t start = 0;  // its earliest and latest stamp
    std::int64_t end = 0;
  };

  void Restart();
  void Queue(int index, const CloudMsg& msg);
  void Match();
  void Propose(std::int64_t start, std::int64_t end);
  void Release();
  void MoveFrontToPast(int index);
  void RecoverPast(int index, std::size_t count);
  int NonEmptyQueues() const;
  std::int64_t FrontStamp(int index) const;

  PairHandler on_pair_;
  LineHandler on_lines_;
  std::uint32_t queue_size_;
  StampWatch stamps_;
  WaitingBound waiting_;
  // Per topic: the clouds not yet tried as the start of a pair, and those tried since the candidate was made.
  std::deque<CloudMsg> queues_[2];
  std::vector<CloudMsg> past_[2];
  bool dropped_[2];
  std::optional<Candidate> candidate_;
  int pivot_ = -1;  // the topic whose cloud ends the candidate, -1 without one
  std::int64_t pivot_stamp_ = 0;
  CloudMsg end_marks_[2];  // the later clouds Finish feeds, never handed on
};
}  // namespace ostrel

#endif  // OSTREL_FRONTEND_CLOUD_PAIRING_H
