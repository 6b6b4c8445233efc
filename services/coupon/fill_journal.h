#pragma once
// The journal of fill moves: every move of a pump fill made for a sale (an opening sells it, a
// cancellation gives it back) is recorded in the front end's database, in the transaction that
// moves it, with what it takes to undo it. A record is cleared once the sale's outcome is known;
// the reconciler settles the records left behind by an operation that never learned it (the
// process died, the database went away, a commit was lost): a fill stays where its sale's outcome
// says it belongs, and nothing this server did not move is touched.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/db.h"

namespace fill_journal {

inline constexpr const char* kTable = "dozadenfce_movabastecidas";
// The give-backs a cancellation is to do once its own commit is known stored: the fill stays sold
// (claimable by no one) until then. A table apart from the moves, so that an instance of an earlier
// version (during a rolling upgrade) never takes an intent for a move and drops it.
inline constexpr const char* kIntentTable = "dozadenfce_devolabastecidas";

// The lock space of a sale number on the ERP (db::LockUntilCommit): an opening or cancellation of
// a sale holds it until its transaction ends, so whoever takes it knows the outcome is final.
inline constexpr std::int32_t kLockVenda = 0x43555031;

// A: an opening sold the fill. C: a cancellation gave it back (written by earlier versions, which
// gave fills back before the sale's commit; still settled).
enum class Operacao : char { Abertura = 'A', Cancelamento = 'C' };

// The tables' definitions, created when absent (needs CREATE on the front end's schema).
std::string TableDdl();
std::string IntentTableDdl();

// Creates the journal when it is absent; after one success in the process it does nothing.
void Ensure(db::Connection& fe);

// Records, inside fe's open transaction and under the fill's row lock, that fill `numaba`
// leaves `from` for `to` for sale `numorc`: its rows in `from` and its console rows as they are
// now. `terminal` is the terminal a cancellation gives it to. Returns the record's id.
std::int64_t Record(db::Connection& fe, std::int32_t numaba, std::int32_t numorc, Operacao op,
                    const std::string& from, const std::string& to, const std::string& terminal);

// Records (kIntentTable), in one front-end transaction of its own, that the cancellation of sale
// `numorc` is to give fill `numaba` back to `terminal`, when the sale holds it now (sold, its
// console naming no other sale); whoever settles the sale finishes it when the cancellation was
// stored, or drops it when it was not. Moves nothing. The intent's id, or nothing when the sale
// does not hold the fill.
std::optional<std::int64_t> IntendGiveBack(db::Connection& fe, std::int32_t numaba, std::int32_t numorc,
                                           const std::string& terminal);

// Finishes give-backs whose cancellation is known stored: each fill back in the pending table
// (selected for the record's terminal, console "PENDENTE"), its record deleted, one front-end
// transaction each. Errors are logged, not thrown: the reconciler finishes what is left.
void FinishGiveBacks(const std::vector<std::int64_t>& ids);

// A sale's outcome as its fill moves see it: whether it is live (open, or closed and not
// cancelled) and which fills its items hold then.
struct Desfecho {
    bool viva = false;
    std::vector<std::int32_t> abastecidas;
    bool Detem(std::int32_t numaba) const;
};

// Sale `numorc`'s outcome, read in one statement (a closing in between cannot hide it).
Desfecho VendaViva(db::Connection& erp, std::int32_t numorc);

// Settles every record of sale `numorc` by its outcome: a fill an opening moved stays sold when
// the live sale's items hold it; a fill a cancellation gave back stays pending when the sale is
// no longer live, and a give-back still to do is done then. Otherwise the move is undone (a
// give-back still to do is dropped). A fill that is no
// longer where the move left it (given back, sold again) is left alone. The caller holds the
// sale-number lock, so the outcome cannot change meanwhile. Returns the fills moved back.
std::vector<std::int32_t> Settle(std::int32_t numorc, const Desfecho& desfecho);

// Settles sale `numorc` when no operation on it is in flight: takes its lock without waiting,
// reads its outcome, settles. False (nothing done) when the sale is in flight.
bool ReconcileSale(std::int32_t numorc);

// Deletes records whose sale's outcome the operation that wrote them has seen committed.
// Errors are logged, not thrown: the reconciler clears what is left.
void Clear(const std::vector<std::int64_t>& ids);

// One pass over every open record of every instance; the sales settled.
int ReconcileAll();

// The records open right now; nothing when the journal cannot be read (or is absent).
std::optional<std::int64_t> OpenRecords();
// The records left open after the reconciler's last pass; nothing before a pass succeeded.
std::optional<std::int64_t> OpenAfterLastPass();

// The background reconciler: a pass at once, then one every `period`, until the object goes.
class Reconciler {
public:
    explicit Reconciler(std::chrono::milliseconds period = DefaultPeriod());
    ~Reconciler();
    Reconciler(const Reconciler&) = delete;
    Reconciler& operator=(const Reconciler&) = delete;

    static std::chrono::milliseconds DefaultPeriod();
    // For test builds of the program: another period, or no reconciler at all.
    static void SetDefaultPeriod(std::chrono::milliseconds period);
    static void Disable();
    static bool Disabled();

private:
    struct State;
    State* state_;
};

}  // namespace fill_journal
