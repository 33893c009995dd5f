// The bottleneck of one direction: a link of a fixed rate behind one FIFO
// queue of bounded size, with drop-tail at the tail and, if asked, CoDel at
// the head. It knows nothing of sockets: the relay offers items as it reads
// them and moves the link on to its caller's time.
//
// The link keeps its own clock exactly. It is next free at
// freeNs_ + remainder_ / rate nanoseconds, so back-to-back items leave
// exactly size / rate apart whatever the caller's clock rounds to; only the
// hand-over to the caller is rounded, up to the millisecond in which an
// item's last bit leaves.
#ifndef KIVO_NETSIM_BOTTLENECK_H
#define KIVO_NETSIM_BOTTLENECK_H

#include "Netsim.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace KivoNetsim {

inline constexpr std::uint64_t NsPerMs = 1000000;
inline constexpr std::uint64_t NsPerSecond = 1000000000;

template <class Item>
class LinkQueue {
public:
    explicit LinkQueue(const Bottleneck& settings) : s_(settings) {}

    bool enabled() const { return s_.rateBitsPerSecond != 0; }
    std::uint64_t queuedBytes() const { return queuedBytes_; }
    std::uint64_t room() const { return queuedBytes_ >= s_.queueBytes ? 0 : s_.queueBytes - queuedBytes_; }

    // An item of `size` bytes that arrives at nowNs joins the tail, or is
    // refused (drop-tail, the item left as it was) when it does not fit.
    // A markable item is never dropped by CoDel: it is counted as marked
    // and sent. Advance to nowNs before, so what has left by then has made
    // room, and after, so an idle link starts on the item at once.
    bool Offer(std::uint64_t nowNs, std::size_t size, bool markable, Item&& item) {
        if (size > room())
            return false;
        queue_.push_back(Waiting{nowNs, size, markable, std::move(item)});
        queuedBytes_ += size;
        if (size > largest_)
            largest_ = size;
        return true;
    }

    // Moves the link on to nowNs. Every waiting item whose turn comes by
    // then either goes on the link, sent(item, finishMs, marked) with the
    // millisecond by which its last bit has left, or is dropped by CoDel,
    // dropped(item); in queue order.
    template <class Sent, class Dropped>
    void Advance(std::uint64_t nowNs, Sent&& sent, Dropped&& dropped) {
        while (!queue_.empty()) {
            const Waiting& head = queue_.front();
            if (head.arrivalNs > nowNs)
                return;
            if (head.arrivalNs > freeNs_ || (head.arrivalNs == freeNs_ && remainder_ == 0)) {
                // The link was idle when the head arrived: it starts then.
                freeNs_ = head.arrivalNs;
                remainder_ = 0;
            } else if (freeNs_ > nowNs || (freeNs_ == nowNs && remainder_ != 0)) {
                return; // still sending the one before
            }
            std::uint64_t atNs = freeNs_;
            bool marked = false;
            std::optional<Waiting> next = s_.codel ? CodelDequeue(atNs, dropped, &marked) : Dequeue(atNs, nullptr);
            if (!next)
                continue;
            remainder_ += std::uint64_t(next->size) * 8 * NsPerSecond;
            freeNs_ += remainder_ / s_.rateBitsPerSecond;
            remainder_ %= s_.rateBitsPerSecond;
            sent(std::move(next->item), FreeMs(), marked);
        }
    }

    // The millisecond at which the head of the queue goes on the link (or
    // is judged by CoDel), or Never when nothing waits.
    std::uint64_t NextStartMs() const {
        if (queue_.empty())
            return Never;
        std::uint64_t arrival = queue_.front().arrivalNs;
        if (arrival > freeNs_ || (arrival == freeNs_ && remainder_ == 0))
            return (arrival + NsPerMs - 1) / NsPerMs;
        return FreeMs();
    }

private:
    struct Waiting {
        std::uint64_t arrivalNs;
        std::size_t size;
        bool markable;
        Item item;
    };

    // The first millisecond at or after the time the link is next free.
    std::uint64_t FreeMs() const {
        if (remainder_ != 0) // strictly after freeNs_, before freeNs_ + 1
            return freeNs_ / NsPerMs + 1;
        return (freeNs_ + NsPerMs - 1) / NsPerMs;
    }

    // Takes the head at atNs; with okToDrop, says whether its time in the
    // queue has stayed at or above the target for an interval.
    std::optional<Waiting> Dequeue(std::uint64_t atNs, bool* okToDrop) {
        if (okToDrop != nullptr)
            *okToDrop = false;
        if (queue_.empty() || queue_.front().arrivalNs > atNs) {
            above_ = false;
            return std::nullopt;
        }
        std::optional<Waiting> head(std::move(queue_.front()));
        queue_.pop_front();
        queuedBytes_ -= head->size;
        if (okToDrop == nullptr)
            return head;
        std::uint64_t sojournNs = atNs - head->arrivalNs;
        // Less than one datagram left is no standing queue, whatever its age.
        if (sojournNs < TargetNs() || queuedBytes_ <= largest_) {
            above_ = false;
        } else if (!above_) {
            above_ = true;
            firstAboveNs_ = atNs + IntervalNs();
        } else if (atNs >= firstAboveNs_) {
            *okToDrop = true;
        }
        return head;
    }

    // CoDel's dequeue: drops at the head while the control law says so and
    // returns the item that goes on the link, if any is left.
    template <class Dropped>
    std::optional<Waiting> CodelDequeue(std::uint64_t atNs, Dropped& dropped, bool* marked) {
        bool okToDrop = false;
        std::optional<Waiting> item = Dequeue(atNs, &okToDrop);
        if (dropping_) {
            if (!okToDrop)
                dropping_ = false;
            while (item && dropping_ && atNs >= dropNextNs_) {
                ++count_;
                if (item->markable) {
                    *marked = true;
                    dropNextNs_ = ControlLaw(dropNextNs_);
                    return item;
                }
                dropped(std::move(item->item));
                item = Dequeue(atNs, &okToDrop);
                if (!okToDrop)
                    dropping_ = false;
                else
                    dropNextNs_ = ControlLaw(dropNextNs_);
            }
        } else if (item && okToDrop) {
            if (item->markable) {
                *marked = true;
            } else {
                dropped(std::move(item->item));
                item = Dequeue(atNs, &okToDrop);
            }
            dropping_ = true;
            // Back soon after the last dropping state: start from the drop
            // rate it had reached, not from one drop an interval.
            std::uint64_t delta = count_ - lastCount_;
            bool recent = std::int64_t(atNs - dropNextNs_) < std::int64_t(16 * IntervalNs());
            count_ = delta > 1 && recent ? delta : 1;
            lastCount_ = count_;
            dropNextNs_ = ControlLaw(atNs);
        }
        return item;
    }

    std::uint64_t ControlLaw(std::uint64_t fromNs) const {
        return fromNs + std::uint64_t(double(IntervalNs()) / std::sqrt(double(count_)));
    }
    std::uint64_t TargetNs() const { return std::uint64_t(s_.codelTargetUs) * 1000; }
    std::uint64_t IntervalNs() const { return std::uint64_t(s_.codelIntervalUs) * 1000; }

    Bottleneck s_;
    std::deque<Waiting> queue_;
    std::uint64_t queuedBytes_ = 0;
    std::size_t largest_ = 0; // the largest item seen, CoDel's idea of one datagram
    std::uint64_t freeNs_ = 0;
    std::uint64_t remainder_ = 0; // below the rate: a fraction of a nanosecond
    // CoDel's state.
    bool above_ = false;
    std::uint64_t firstAboveNs_ = 0;
    bool dropping_ = false;
    std::uint64_t dropNextNs_ = 0;
    std::uint64_t count_ = 0;
    std::uint64_t lastCount_ = 0;
};

} // namespace KivoNetsim

#endif
