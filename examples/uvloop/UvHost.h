// A Kivo host inside a libuv loop: the host's socket is watched by a uv_poll
// handle, and a uv_timer is armed for the time the host says its next
// service call is due. Whenever either fires, the host is serviced with a
// zero time-out until it reports no event, and the timer is armed again. The
// loop sleeps in between: an idle connection costs a wake-up per ping.
//
// It speaks the library's interface object and extension table (Kivo.h)
// directly, so it needs nothing but the library and libuv.
#ifndef KIVO_EXAMPLE_UV_HOST_H
#define KIVO_EXAMPLE_UV_HOST_H

#include "Kivo.h"

#include <uv.h>

#include <cstdio>
#include <functional>

namespace uvexample {

class UvHost {
public:
    using EventHandler = std::function<void(const Kivo::Event&)>;

    // The host belongs to the caller; it must outlive Close's callbacks.
    UvHost(Kivo::KivoInstance* kivo, const Kivo::KivoExtensions* extensions, Kivo::Host* host)
        : kivo_(kivo), extensions_(extensions), host_(host) {}
    UvHost(const UvHost&) = delete;
    UvHost& operator=(const UvHost&) = delete;

    // Whether the library has the event-loop operations this needs.
    static bool Usable(const Kivo::KivoExtensions* extensions) {
        return KIVO_HAS_EXTENSION(extensions, GetHostServiceDue) && KIVO_HAS_EXTENSION(extensions, GetHostSocket);
    }

    // Starts watching; onEvent gets every event (and owns a Receive's packet).
    bool Start(uv_loop_t* loop, EventHandler onEvent) {
        onEvent_ = std::move(onEvent);
        loop_ = loop;
        if (uv_poll_init_socket(loop, &poll_, extensions_->GetHostSocket(host_)) != 0 ||
            uv_timer_init(loop, &timer_) != 0)
            return false;
        poll_.data = this;
        timer_.data = this;
        uv_poll_start(&poll_, UV_READABLE, [](uv_poll_t* handle, int, int) {
            static_cast<UvHost*>(handle->data)->Service();
        });
        Service(); // what is queued already, and the first timer
        return true;
    }

    // After queuing packets outside an event handler: they leave now, and the
    // timer follows what the send started (a resend to wait for).
    void Flush() {
        kivo_->FlushHost(host_);
        Arm();
    }

    // Stops watching; the handles close with the loop's next turn.
    void Close() {
        if (loop_ == nullptr)
            return;
        uv_poll_stop(&poll_);
        uv_timer_stop(&timer_);
        uv_close(reinterpret_cast<uv_handle_t*>(&poll_), nullptr);
        uv_close(reinterpret_cast<uv_handle_t*>(&timer_), nullptr);
        loop_ = nullptr;
    }

    Kivo::Host* host() const { return host_; }
    unsigned long wakeUps() const { return wakeUps_; }

private:
    void Service() {
        ++wakeUps_;
        Kivo::Event event;
        int32_t result;
        // Bounded: a flood cannot keep one callback from returning.
        for (int i = 0; i < 4096 && (result = kivo_->ServiceHost(host_, &event, 0)) > 0; ++i)
            onEvent_(event);
        if (loop_ != nullptr)
            Arm();
    }

    void Arm() {
        const Kivo::uint32 due = extensions_->GetHostServiceDue(host_);
        if (due == Kivo::NoServiceDue) {
            uv_timer_stop(&timer_);
            return;
        }
        // The loop's cached time may lag the clock; read it afresh.
        uv_update_time(loop_);
        uv_timer_start(&timer_, [](uv_timer_t* handle) { static_cast<UvHost*>(handle->data)->Service(); }, due, 0);
    }

    Kivo::KivoInstance* kivo_;
    const Kivo::KivoExtensions* extensions_;
    Kivo::Host* host_;
    uv_loop_t* loop_ = nullptr;
    uv_poll_t poll_{};
    uv_timer_t timer_{};
    EventHandler onEvent_;
    unsigned long wakeUps_ = 0;
};

} // namespace uvexample

#endif
