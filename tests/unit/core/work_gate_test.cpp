// The places at work: who gets a place that comes free, and what a place held too long counts.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/workgate.h"
#include "util/platform.h"
#include "support/wait.h"

namespace {

const int LONG_MS = 600000;  // a bound no test reaches
const int WAIT_MS = 10000;   // what any one step of a test may wait
const int TEST_MS = 60000;   // what a whole test may take

// Checks pred without sleeping between checks (so that requests started one after the other
// come within the same millisecond), for at most WAIT_MS.
template <class Pred>
bool SpinFor(Pred pred) {
    const int64_t end = PlatformMonotonicMs() + WAIT_MS;
    while (!pred()) {
        if (PlatformMonotonicMs() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// Runs body on a thread of its own and fails the test when it has not ended within TEST_MS,
// so that a gate that never gives a place fails the test instead of hanging it. The body owns
// all it uses: its thread is left behind, blocked where it is, until the program ends.
template <class Body>
void WithinBound(Body body) {
    auto done = std::make_shared<std::atomic<int>>(0);
    std::thread run([done, body] {
        body();
        done->store(1);
    });
    if (support::WaitUntil([&] { return done->load() != 0; }, TEST_MS)) {
        run.join();
    } else {
        ADD_FAILURE() << "the test did not end within " << TEST_MS << " ms";
        run.detach();
    }
}

// Requests that wait for a place on threads of their own; the order they got in is kept.
class Waiters {
public:
    explicit Waiters(TWorkGate& gate) : gate_(gate) {}
    // One still waiting is joined all the same: the test's bound ends that wait.
    ~Waiters() {
        LeaveAll();
        for (auto& w : waiters_)
            if (w.second.thread.joinable()) w.second.thread.join();
    }
    // Starts a request of address key named by one letter, and returns once it waits.
    void Add(char name, uint64_t key) {
        const int before = gate_.Waiting();
        TWaiter& w = waiters_[name];
        w.thread = std::thread([this, &w, name, key] {
            gate_.Enter(w.ticket, key);
            std::lock_guard<std::mutex> lock(m_);
            order_ += name;
        });
        EXPECT_TRUE(SpinFor([&] { return gate_.Waiting() == before + 1; })) << name;
    }
    // The order they got in, once count of them have (or WAIT_MS passed).
    std::string OrderOnce(size_t count) {
        SpinFor([&] { return Order().size() >= count; });
        return Order();
    }
    std::string Order() {
        std::lock_guard<std::mutex> lock(m_);
        return order_;
    }
    // Gives up the place of one that got in. One that never gets in fails the test; its thread
    // is joined only once it is in.
    void Leave(char name) {
        TWaiter& w = waiters_[name];
        if (!w.thread.joinable()) return;
        if (!SpinFor([&] { return Order().find(name) != std::string::npos; })) {
            ADD_FAILURE() << name << " got no place within " << WAIT_MS << " ms";
            return;
        }
        w.thread.join();
        gate_.Leave(w.ticket);
    }
    void LeaveAll() {
        for (auto& w : waiters_) Leave(w.first);
    }

private:
    struct TWaiter {
        TWorkTicket ticket;
        std::thread thread;
    };
    TWorkGate& gate_;
    std::map<char, TWaiter> waiters_;
    std::mutex m_;
    std::string order_;
};

const uint64_t A = 0x7f000001, B = 0x7f000002, C = 0x0a000001, D = 0x0a000002;

TEST(WorkGate, AFreePlaceGoesToTheAddressWithFewestAtWorkThenToTheOldest) {
    WithinBound([] {
        TWorkGate gate(2, LONG_MS, LONG_MS, 0);
        TWorkTicket a1, a2;
        gate.Enter(a1, A);
        gate.Enter(a2, A);
        EXPECT_EQ(gate.AtWork(), 2);
        Waiters w(gate);
        w.Add('a', A);  // first to come, but its address holds both places
        w.Add('c', C);
        w.Add('d', D);
        w.Add('b', B);
        // c, d and b hold none and c came first; then d before b; a, whose address still holds
        // one place, last.
        gate.Leave(a1);
        EXPECT_EQ(w.OrderOnce(1), "c");
        w.Leave('c');
        EXPECT_EQ(w.OrderOnce(2), "cd");
        w.Leave('d');
        EXPECT_EQ(w.OrderOnce(3), "cdb");
        w.Leave('b');
        EXPECT_EQ(w.OrderOnce(4), "cdba");
        w.LeaveAll();
        gate.Leave(a2);
        EXPECT_EQ(gate.AtWork(), 0);
        EXPECT_EQ(gate.Waiting(), 0);
    });
}

TEST(WorkGate, ARequestThatWaitedPastTheAgeBoundGoesFirst) {
    WithinBound([] {
        TWorkGate gate(1, LONG_MS, 50, 0);
        TWorkTicket a1;
        gate.Enter(a1, A);
        Waiters w(gate);
        w.Add('a', A);
        PlatformSleepMs(120);
        w.Add('b', B);  // holds none, but a has waited too long
        gate.Leave(a1);
        EXPECT_EQ(w.OrderOnce(1), "a");
        w.LeaveAll();
        EXPECT_EQ(w.Order(), "ab");
    });
}

TEST(WorkGate, APlaceHeldPastTheBoundStopsCountingAndIsLeftOnce) {
    WithinBound([] {
        TWorkGate gate(1, 30, 100, 0);
        TWorkTicket stuck;
        gate.Enter(stuck, A);
        {
            // Nobody comes or leaves: the waiter gets in by itself once the place is past the bound.
            Waiters w(gate);
            w.Add('b', B);
            ASSERT_EQ(w.OrderOnce(1), "b");
            EXPECT_EQ(gate.AtWork(), 1);
            gate.Leave(stuck);  // counted no more: nothing to give back
            EXPECT_EQ(gate.AtWork(), 1);
            w.LeaveAll();
        }
        EXPECT_EQ(gate.AtWork(), 0);
        TWorkTicket again;
        gate.Enter(again, A);  // the place is free at once
        EXPECT_EQ(gate.AtWork(), 1);
        gate.Leave(again);
        gate.Leave(again);  // a second leave gives nothing back
        EXPECT_EQ(gate.AtWork(), 0);
    });
}

TEST(WorkGate, MoreAddressesThanItTellsApartShareARow) {
    WithinBound([] {
        const int n = 1500;
        TWorkGate gate(n, LONG_MS, LONG_MS, 0);
        std::vector<TWorkTicket> tickets(n);
        for (int i = 0; i < n; i++) gate.Enter(tickets[i], 0x0a000000u + i);
        EXPECT_EQ(gate.AtWork(), n);
        for (int i = n - 1; i >= 0; i -= 2) gate.Leave(tickets[i]);
        for (int i = n - 2; i >= 0; i -= 2) gate.Leave(tickets[i]);
        EXPECT_EQ(gate.AtWork(), 0);
        // And again, the rows made for the first round all gone.
        for (int i = 0; i < n; i++) gate.Enter(tickets[i], 0x0b000000u + i);
        EXPECT_EQ(gate.AtWork(), n);
        for (int i = 0; i < n; i++) gate.Leave(tickets[i]);
        EXPECT_EQ(gate.AtWork(), 0);
    });
}

TEST(WorkGate, OneAddressAloneNeverWaitsUntilAnotherComes) {
    WithinBound([] {
        TWorkGate gate(1, LONG_MS, LONG_MS, LONG_MS);
        TWorkTicket a1, a2;
        gate.Enter(a1, A);
        gate.Enter(a2, A);  // beyond the place, but nobody else came
        EXPECT_EQ(gate.AtWork(), 2);
        Waiters w(gate);
        w.Add('b', B);  // from now on the place counts, for both
        w.Add('a', A);
        gate.Leave(a1);
        PlatformSleepMs(50);
        EXPECT_EQ(w.Order(), "");  // a2 still fills the place
        gate.Leave(a2);
        EXPECT_EQ(w.OrderOnce(1), "b");
        w.Leave('b');
        EXPECT_EQ(w.OrderOnce(2), "ba");
    });
}

TEST(WorkGate, WaitersThatComeWithinOneMillisecondGetInAsTheyCame) {
    WithinBound([] {
        // b comes first, a right after it (mostly within the same millisecond); a's address
        // is older in the gate's table, and both hold none once a1 leaves.
        for (int round = 0; round < 50; round++) {
            TWorkGate gate(2, LONG_MS, LONG_MS, 0);
            TWorkTicket a1, other;
            gate.Enter(a1, A);
            gate.Enter(other, C);
            Waiters w(gate);
            w.Add('b', B);
            w.Add('a', A);
            gate.Leave(a1);
            const std::string first = w.OrderOnce(1);
            gate.Leave(other);
            const std::string both = w.OrderOnce(2);
            if (first != "b" || both != "ba") {
                ADD_FAILURE() << "round " << round << ": got in as " << both;
                break;
            }
        }
    });
}

TEST(WorkGate, ManyThreadsComingAndGoingNeverExceedThePlaces) {
    WithinBound([] {
        TWorkGate gate(3, LONG_MS, LONG_MS, 0);
        std::atomic<int> inside{0}, most{0};
        std::vector<std::thread> threads;
        for (int k = 0; k < 12; k++) {
            threads.emplace_back([&, k] {
                for (int i = 0; i < 300; i++) {
                    TWorkTicket t;
                    gate.Enter(t, uint64_t(k % 4));
                    const int now = ++inside;
                    int seen = most.load();
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {}
                    --inside;
                    gate.Leave(t);
                }
            });
        }
        for (std::thread& t : threads) t.join();
        EXPECT_LE(most.load(), 3);
        EXPECT_GE(most.load(), 1);
        EXPECT_EQ(gate.AtWork(), 0);
        EXPECT_EQ(gate.Waiting(), 0);
    });
}

}  // namespace
