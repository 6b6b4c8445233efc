#pragma once
// Walks every statement of a write operation: for N = 1, 2, ... the N-th statement the server
// runs fails before it reaches the database (or, in the second pass, a COMMIT at N runs and then
// reports a lost connection), and the databases are checked after each step. The walk ends when
// the operation finishes without reaching statement N.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <fmt/format.h>

#include "http_client.h"
#include "server/db.h"

struct FaultStep {
    int n = 0;              // the statement that failed
    int key = 0;            // what prepare and fire were given (distinct for every step)
    bool lostCommit = false;
    bool hit = false;       // the operation reached statement n
    HttpResult answer;
};

// `prepare(key)` sets up what a step needs, under keys of its own; `fire(key)` sends the request;
// `check(step)` reads the databases. Returns the statements the
// operation runs without faults.
inline int WalkFaults(const std::string& name, const std::function<void(int n)>& prepare,
                      const std::function<HttpResult(int n)>& fire, const std::function<void(const FaultStep&)>& check,
                      int maxStatements = 400) {
    int clean = 0;
    int base = 0;  // keys differ between the two passes
    for (bool lost : {false, true}) {
        for (int n = 1; n <= maxStatements; ++n) {
            const int key = base + n;
            SCOPED_TRACE(fmt::format("{}: statement {}{}", name, n, lost ? " (commit lost)" : ""));
            prepare(key);
            db::faults::Arm(n, lost);
            FaultStep step;
            step.n = n;
            step.key = key;
            step.lostCommit = lost;
            step.answer = fire(key);
            const int ran = db::faults::Statements();
            db::faults::Disarm();
            step.hit = ran >= n;
            check(step);
            if (!step.hit) {
                clean = ran;
                break;
            }
        }
        base += maxStatements + 1;
    }
    EXPECT_GT(clean, 0) << name << " ran no statement";
    return clean;
}
