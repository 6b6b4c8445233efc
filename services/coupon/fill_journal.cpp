#include "services/coupon/fill_journal.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "server/text.h"

namespace fill_journal {
namespace {

// The connection definitions' generation the journal was last found or created under.
std::atomic<std::uint64_t> g_ensuredFor{0};
std::atomic<long long> g_periodMs{10000};
std::atomic<bool> g_disabled{false};
// Records left after the last pass that could count them; -1 until then, which OpenAfterLastPass
// reports as nullopt.
std::atomic<std::int64_t> g_openAfterPass{-1};

// The only tables a record may name: its text reaches SQL as a table name.
bool FillTable(const std::string& t) { return t == "arqabastecidas" || t == "anoabastecidas"; }

std::string Instance() {
    // Zero-filled and passed one byte short, so a host name that gets cut still ends in a zero.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return fmt::format("{}:{}", host, ::getpid());
}

// What a record holds, read under its row lock.
struct Entry {
    std::int32_t numaba = 0, numorc = 0;
    Operacao op = Operacao::Abertura;
    std::string origem, destino, terminal;
    // False when the record's console column is NULL, which is what jsonb_agg yields when the fill
    // had no console rows.
    bool hadConsole = false;
};

std::optional<Entry> LockEntry(db::Connection& fe, std::int64_t id) {
    db::Query q(fe);
    q.Sql(fmt::format("SELECT numaba, numorc, operacao, origem, destino, terminal, console IS NOT NULL AS comconsole "
                      "FROM {} WHERE id = :id FOR UPDATE", kTable));
    q.SetInteger("id", id);
    db::ResultSet& rs = q.Open();
    if (rs.IsEmpty()) return std::nullopt;
    Entry e;
    e.numaba = rs.FieldByName("numaba").AsInteger();
    e.numorc = rs.FieldByName("numorc").AsInteger();
    const std::string op = rs.FieldByName("operacao").AsString();
    e.op = op == "C" ? Operacao::Cancelamento : Operacao::Abertura;
    e.origem = rs.FieldByName("origem").AsString();
    e.destino = rs.FieldByName("destino").AsString();
    e.terminal = rs.FieldByName("terminal").AsString();
    e.hadConsole = rs.FieldByName("comconsole").AsBoolean();
    if (!FillTable(e.origem) || !FillTable(e.destino) || e.origem == e.destino)
        throw EDatabaseError(fmt::format("fill journal record {} names tables {} and {}", id, e.origem, e.destino));
    return e;
}

// Whether the fill is still where the move left it, so that undoing the move takes nothing from
// anyone: an opening's fill sold with its console naming the sale; a cancellation's fill pending
// and selected by no other terminal, its console free. Takes the rows' locks.
bool StillWhereMoved(db::Connection& fe, const Entry& e, std::int32_t numorc) {
    db::Query q(fe);
    q.Sql(fmt::format("SELECT COALESCE(numorc, 0) AS numorc, sel, TRIM(COALESCE(codecf, '')) AS codecf "
                      "FROM {} WHERE numaba = :numaba FOR UPDATE", e.destino));
    q.SetInteger("numaba", e.numaba);
    db::ResultSet& there = q.Open();
    if (there.IsEmpty()) return false;
    if (e.op == Operacao::Cancelamento) {
        // One row that carries a sale number, or is selected under another terminal's codecf,
        // stops the undo. With terminal 07, a row with sel S and codecf 08 blocks it, while codecf
        // 07 or a blank one does not.
        for (there.First(); !there.Eof(); there.Next()) {
            const bool selectedElsewhere = Trim(there.FieldByName("sel").AsString()) == "S" &&
                                           !there.FieldByName("codecf").AsString().empty() &&
                                           there.FieldByName("codecf").AsString() != Trim(e.terminal);
            if (there.FieldByName("numorc").AsInteger() != 0 || selectedElsewhere) return false;
        }
    }
    db::Query back(fe);
    back.Sql(fmt::format("SELECT 1 FROM {} WHERE numaba = :numaba", e.origem)).SetInteger("numaba", e.numaba);
    if (!back.Open().IsEmpty()) return false;  // already back (by another hand)

    db::Query k(fe);
    k.Sql("SELECT COALESCE(numorc, 0) FROM arqconsole WHERE numaba = :numaba FOR UPDATE").SetInteger("numaba", e.numaba);
    db::ResultSet& console = k.Open();
    // With no console rows now, an opening can be undone only if there were none when it was
    // recorded; a cancellation can be undone either way.
    if (console.IsEmpty()) return !e.hadConsole || e.op == Operacao::Cancelamento;
    // Undoing an opening for sale 501 needs every console row to say 501, so a row with 0 or 777
    // stops it. Undoing a cancellation needs 0 or NULL in all of them.
    const std::int32_t expected = e.op == Operacao::Abertura ? numorc : 0;
    for (console.First(); !console.Eof(); console.Next())
        if (console.FieldAt(0).AsInteger() != expected) return false;
    return true;
}

// Moves the fill back from the record: out of `destino`, its old rows into `origem`, its old
// console rows back.
void Undo(db::Connection& fe, const Entry& e, std::int64_t id) {
    db::Query q(fe);
    q.Sql(fmt::format("DELETE FROM {} WHERE numaba = :numaba", e.destino)).SetInteger("numaba", e.numaba).Execute();
    // The JSON is read back against the table's present row type: a column added since the record
    // was written comes back NULL, and a key with no column is ignored.
    q.Sql(fmt::format("INSERT INTO {0} SELECT R.* FROM {1} J, jsonb_populate_recordset(NULL::{0}, J.linhas) R "
                      "WHERE J.id = :id", e.origem, kTable));
    q.SetInteger("id", id).Execute();
    // Without saved console rows there is nothing to restore, so any present now are left
    // untouched.
    if (!e.hadConsole) return;
    q.Sql("DELETE FROM arqconsole WHERE numaba = :numaba").SetInteger("numaba", e.numaba).Execute();
    q.Sql(fmt::format("INSERT INTO arqconsole SELECT R.* FROM {} J, jsonb_populate_recordset(NULL::arqconsole, "
                      "J.console) R WHERE J.id = :id", kTable));
    q.SetInteger("id", id).Execute();
}

// The fill's condition of a give-back: sold (alias A of anoabastecidas), its console naming no
// other sale than :numorc.
constexpr const char* kHeldBySale =
    "NOT EXISTS (SELECT 1 FROM arqconsole K WHERE K.numaba = A.numaba AND COALESCE(K.numorc, 0) <> :numorc)";

// Gives a fill of a cancelled sale back, inside fe's open transaction, when the sale still holds
// it: into the pending table selected for `terminal`, out of the sold one, its console
// "PENDENTE". False when there was nothing to give back (by another hand, or sold again since).
bool GiveBack(db::Connection& fe, std::int32_t numaba, std::int32_t numorc, const std::string& terminal) {
    db::Query held(fe);
    held.Sql(fmt::format("SELECT 1 FROM anoabastecidas A WHERE A.numaba = :numaba AND {} FOR UPDATE", kHeldBySale));
    held.SetInteger("numaba", numaba).SetInteger("numorc", numorc);
    if (held.Open().IsEmpty()) return false;
    db::Query pending(fe);
    pending.Sql("SELECT 1 FROM arqabastecidas WHERE numaba = :numaba FOR UPDATE").SetInteger("numaba", numaba);
    if (!pending.Open().IsEmpty()) {
        // Put there by another hand since the intent was recorded: not ours to touch.
        spdlog::error("fill {} of cancelled sale {} is pending already: its sold row stays", numaba, numorc);
        return false;
    }
    db::Query q(fe);
    q.Sql("INSERT INTO arqabastecidas (codbom, datmov, hora, numcai, numaba, numorc, qtdlit, sel, numabaori, "
          "leiini, leifin, residual, codecf) SELECT codbom, datmov, hora, numcai, numaba, 0, qtdlit, 'S', "
          "numabaori, leiini, leifin, residual, :codecf FROM anoabastecidas WHERE numaba = :numaba");
    q.SetText("codecf", terminal).SetInteger("numaba", numaba).Execute();
    q.Sql("DELETE FROM anoabastecidas WHERE numaba = :numaba").SetInteger("numaba", numaba).Execute();
    q.Sql("UPDATE arqconsole SET numseriecf = NULL, datecf = NULL, horecf = NULL, ncupom = NULL, "
          "codecf = NULL, numorc = 0, status = 'PENDENTE' WHERE numaba = :numaba");
    q.SetInteger("numaba", numaba).Execute();
    return true;
}

// A give-back intent, read under its row lock.
struct Intent {
    std::int32_t numaba = 0, numorc = 0;
    std::string terminal;
};
std::optional<Intent> LockIntent(db::Connection& fe, std::int64_t id) {
    db::Query q(fe);
    q.Sql(fmt::format("SELECT numaba, numorc, terminal FROM {} WHERE id = :id FOR UPDATE", kIntentTable));
    db::ResultSet& rs = q.SetInteger("id", id).Open();
    if (rs.IsEmpty()) return std::nullopt;
    return Intent{rs.FieldByName("numaba").AsInteger(), rs.FieldByName("numorc").AsInteger(),
                  Trim(rs.FieldByName("terminal").AsString())};
}

// Settles one give-back intent in one front-end transaction: done when the cancellation was
// stored (the sale no longer live), dropped otherwise (nothing had moved). The fill given back.
std::optional<std::int32_t> SettleIntent(std::int64_t id, bool cancellationStored) {
    db::Connection fe(db::kFrontEnd);
    db::TxGuard tx(fe);
    const std::optional<Intent> i = LockIntent(fe, id);
    if (!i) return std::nullopt;  // settled by another hand
    const bool given = cancellationStored && GiveBack(fe, i->numaba, i->numorc, i->terminal);
    db::Query del(fe);
    del.Sql(fmt::format("DELETE FROM {} WHERE id = :id", kIntentTable)).SetInteger("id", id).Execute();
    tx.Commit();
    if (given) return i->numaba;
    return std::nullopt;
}

// Settles one record in one front-end transaction; the fill when it was moved back.
std::optional<std::int32_t> SettleRecord(std::int64_t id, std::int32_t numorc, const Desfecho& desfecho) {
    // Each record has its own connection and transaction, so a failure on one keeps those already
    // settled.
    db::Connection fe(db::kFrontEnd);
    db::TxGuard tx(fe);
    const std::optional<Entry> e = LockEntry(fe, id);
    if (!e) return std::nullopt;  // settled by another hand
    // The move stands when the sale's outcome matches it: the opening stored with this fill among
    // its items (a later try of the number may hold other fills), the cancellation stored.
    const bool moveStands = e->op == Operacao::Abertura ? desfecho.Detem(e->numaba) : !desfecho.viva;
    // If an opening moved fill 10 and the stored sale holds 10 and 11, the move stands. If it
    // holds only 11, fill 10 goes back, provided nobody has touched it since. The row locks are
    // taken only when the move does not stand.
    const bool undo = !moveStands && StillWhereMoved(fe, *e, numorc);
    if (undo) Undo(fe, *e, id);
    db::Query del(fe);
    // The record goes even when the fill could not be put back, so that case is not retried.
    // Sharing the transaction with Undo means neither takes effect without the other.
    del.Sql(fmt::format("DELETE FROM {} WHERE id = :id", kTable)).SetInteger("id", id).Execute();
    tx.Commit();
    if (undo) return e->numaba;
    return std::nullopt;
}
}  // namespace

std::string TableDdl() {
    return fmt::format(
        "CREATE TABLE IF NOT EXISTS {} ("
        "id bigserial PRIMARY KEY, "
        "numaba integer NOT NULL, "        // the fill
        "numorc integer NOT NULL, "        // the sale it was moved for
        "operacao char(1) NOT NULL, "      // A: an opening sold it; C: a cancellation gave it back
        "origem varchar(40) NOT NULL, "    // the table it left
        "destino varchar(40) NOT NULL, "   // the table it entered
        "linhas jsonb NOT NULL, "          // its rows in origem as they were
        "console jsonb, "                  // its console rows as they were (NULL: none)
        "terminal varchar(20) NOT NULL DEFAULT '', "
        "instancia varchar(120) NOT NULL DEFAULT '', "
        "momento timestamp NOT NULL DEFAULT now())",
        kTable);
}

namespace {
// One of the server's own tables with its index on numorc, created when absent. Two instances
// creating it at once: one of them finds it taken, which is no failure.
void EnsureTable(db::Connection& fe, const char* table, const std::string& ddl, const char* what) {
    try {
        db::Query q(fe);
        q.Sql(fmt::format("SELECT to_regclass('{}') IS NOT NULL", table));
        if (q.Open().FieldAt(0).AsBoolean()) return;
        fe.Execute(ddl);
        fe.Execute(fmt::format("CREATE INDEX IF NOT EXISTS {0}_numorc ON {0} (numorc)", table));
        spdlog::info("{} {} created on the front end's database", what, table);
    } catch (const EDatabaseError& e) {
        if (e.SqlState() != "23505" && e.SqlState() != "42P07") throw;
    }
}
}  // namespace

void Ensure(db::Connection& fe) {
    const std::uint64_t generation = db::ConnectionManager::Instance().Generation() + 1;
    if (g_ensuredFor.load() == generation) return;
    EnsureTable(fe, kTable, TableDdl(), "fill journal");
    EnsureTable(fe, kIntentTable, IntentTableDdl(), "fill give-back table");
    g_ensuredFor = generation;
}

// Must run while the fill's rows are still in `from`, since it copies them. It does not commit:
// record and move stand or fall together only if the caller does both in one transaction on `fe`.
std::int64_t Record(db::Connection& fe, std::int32_t numaba, std::int32_t numorc, Operacao op,
                    const std::string& from, const std::string& to, const std::string& terminal) {
    if (!FillTable(from) || !FillTable(to)) throw EDatabaseError("fill journal: unknown table " + from + "/" + to);
    static const std::string instance = Instance();
    db::Query q(fe);
    // An aggregate without GROUP BY returns a row even for no input; the HAVING suppresses it, so
    // a fill missing from the table inserts nothing and ends in the throw below.
    q.Sql(fmt::format("INSERT INTO {0} (numaba, numorc, operacao, origem, destino, linhas, console, terminal, "
                      "instancia) SELECT :numaba, :numorc, :operacao, :origem, :destino, jsonb_agg(to_jsonb(A)), "
                      "(SELECT jsonb_agg(to_jsonb(K)) FROM arqconsole K WHERE K.numaba = :numaba), :terminal, "
                      ":instancia FROM {1} A WHERE A.numaba = :numaba HAVING count(*) > 0 RETURNING id",
                      kTable, from));
    q.SetInteger("numaba", numaba).SetInteger("numorc", numorc);
    q.SetText("operacao", std::string(1, static_cast<char>(op))).SetText("origem", from).SetText("destino", to);
    q.SetText("terminal", terminal).SetText("instancia", instance);
    db::ResultSet& rs = q.Open();
    if (rs.IsEmpty()) throw EDatabaseError(fmt::format("fill {} is not in {}", numaba, from));
    return rs.FieldAt(0).AsInt64();
}

std::string IntentTableDdl() {
    return fmt::format(
        "CREATE TABLE IF NOT EXISTS {} ("
        "id bigserial PRIMARY KEY, "
        "numaba integer NOT NULL, "        // the fill
        "numorc integer NOT NULL, "        // the sale whose cancellation gives it back
        "terminal varchar(20) NOT NULL DEFAULT '', "
        "instancia varchar(120) NOT NULL DEFAULT '', "
        "momento timestamp NOT NULL DEFAULT now())",
        kIntentTable);
}

std::optional<std::int64_t> IntendGiveBack(db::Connection& fe, std::int32_t numaba, std::int32_t numorc,
                                           const std::string& terminal) {
    db::TxGuard tx(fe);
    db::Query held(fe);
    held.Sql(fmt::format("SELECT 1 FROM anoabastecidas A JOIN arqbombas B ON A.codbom = B.codbom JOIN arqtanques C "
                         "ON B.codtan = C.codtan WHERE A.numaba = :numaba AND {} FOR UPDATE OF A", kHeldBySale));
    held.SetInteger("numaba", numaba).SetInteger("numorc", numorc);
    if (held.Open().IsEmpty()) {
        tx.Commit();
        return std::nullopt;
    }
    // A give-back that could not be done after the commit fails the cancellation now, before it
    // is stored: the pending fills already hold that number (put there by another hand).
    db::Query pending(fe);
    pending.Sql("SELECT 1 FROM arqabastecidas WHERE numaba = :numaba FOR UPDATE").SetInteger("numaba", numaba);
    if (!pending.Open().IsEmpty())
        throw EDatabaseError(fmt::format("fill {} cannot go back: the pending fills hold that number already", numaba));
    static const std::string instance = Instance();
    db::Query rec(fe);
    rec.Sql(fmt::format("INSERT INTO {} (numaba, numorc, terminal, instancia) VALUES (:numaba, :numorc, :terminal, "
                        ":instancia) RETURNING id", kIntentTable));
    rec.SetInteger("numaba", numaba).SetInteger("numorc", numorc).SetText("terminal", terminal).SetText("instancia", instance);
    const std::int64_t id = rec.Open().FieldAt(0).AsInt64();
    tx.Commit();
    return id;
}

void FinishGiveBacks(const std::vector<std::int64_t>& ids) {
    for (std::int64_t id : ids) {
        try {
            SettleIntent(id, true);
        } catch (const std::exception& e) {
            spdlog::warn("fill give-back {} not done yet (the reconciler will): {}", id, e.what());
        }
    }
}

bool Desfecho::Detem(std::int32_t numaba) const {
    return viva && std::find(abastecidas.begin(), abastecidas.end(), numaba) != abastecidas.end();
}

Desfecho VendaViva(db::Connection& erp, std::int32_t numorc) {
    db::Query q(erp);
    // A sale counts as stored if it is in arqorcusud, or in arqfec with a tiporc other than C
    // (NULL included). Items are read only from the table paired with the place where it was
    // found. A single statement gives the sale and its items the same snapshot.
    q.Sql("WITH v AS (SELECT 'U' AS onde FROM arqorcusud WHERE numorc = :numorc UNION ALL "
          "SELECT 'F' FROM arqfec WHERE numorc = :numorc AND COALESCE(tiporc, '') <> 'C') "
          "SELECT EXISTS (SELECT 1 FROM v), (SELECT string_agg(DISTINCT i.numaba::text, ',') FROM ("
          "SELECT numaba FROM arqorcusu WHERE numorc = :numorc AND EXISTS (SELECT 1 FROM v WHERE onde = 'U') "
          "UNION ALL SELECT numaba FROM arqbai WHERE numorc = :numorc AND EXISTS (SELECT 1 FROM v WHERE onde = 'F')"
          ") i WHERE i.numaba > 0)");
    q.SetInteger("numorc", numorc);
    db::ResultSet& rs = q.Open();
    Desfecho d;
    d.viva = rs.FieldAt(0).AsBoolean();
    const std::string list = rs.FieldAt(1).AsString();
    // For "12,40" the first turn takes 12 and moves to position 3; the second finds no comma,
    // takes 40 up to the end and stops. An empty list gives no fills.
    for (std::size_t at = 0; at < list.size();) {
        std::size_t end = list.find(',', at);
        if (end == std::string::npos) end = list.size();
        d.abastecidas.push_back(std::stoi(list.substr(at, end - at)));
        at = end + 1;
    }
    return d;
}

std::vector<std::int32_t> Settle(std::int32_t numorc, const Desfecho& desfecho) {
    std::vector<std::int64_t> ids, intents;
    {
        db::Connection fe(db::kFrontEnd);
        auto read = [&](const char* table, std::vector<std::int64_t>& into) {
            db::Query q(fe);
            q.Sql(fmt::format("SELECT id FROM {} WHERE numorc = :numorc ORDER BY id DESC", table));
            db::ResultSet& rs = q.SetInteger("numorc", numorc).Open();
            for (rs.First(); !rs.Eof(); rs.Next()) into.push_back(rs.FieldAt(0).AsInt64());
        };
        read(kTable, ids);
        read(kIntentTable, intents);
    }
    std::vector<std::int32_t> back;
    // The give-backs first: an intent of a stored cancellation comes after the opening's moves.
    for (std::int64_t id : intents) {
        if (auto fill = SettleIntent(id, !desfecho.viva))
            spdlog::info("sale {} (cancelled): fill {} given back", numorc, *fill);
    }
    for (std::int64_t id : ids)
        if (auto fill = SettleRecord(id, numorc, desfecho)) back.push_back(*fill);
    if (!ids.empty())
        spdlog::info("sale {} ({}): {} fill move(s) settled; put back: {}", numorc, desfecho.viva ? "stored" : "not stored",
                     ids.size(), back.empty() ? std::string("none") : fmt::format("{}", fmt::join(back, ",")));
    return back;
}

bool ReconcileSale(std::int32_t numorc) {
    db::Connection erp(db::kErp);
    db::TxGuard tx(erp);
    db::Query lock(erp);
    // Tries without waiting and lasts until the ERP transaction ends, so it covers both the
    // reading of the outcome and the front-end commits made by Settle.
    lock.Sql("SELECT pg_try_advisory_xact_lock(CAST(:space AS integer), CAST(:key AS integer))");
    lock.SetInteger("space", kLockVenda).SetInteger("key", numorc);
    if (!lock.Open().FieldAt(0).AsBoolean()) return false;  // an operation on the sale is in flight
    Settle(numorc, VendaViva(erp, numorc));
    tx.Commit();
    return true;
}

void Clear(const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return;
    // A failure is logged, not thrown: a leftover record is compared with the sale at a later
    // pass, which simply drops it if the move stands.
    try {
        db::Connection fe(db::kFrontEnd);
        db::Query q(fe);
        std::string list;
        for (std::int64_t id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
        q.Sql(fmt::format("DELETE FROM {} WHERE id = ANY(CAST(:ids AS bigint[]))", kTable));
        q.SetText("ids", "{" + list + "}").Execute();
    } catch (const std::exception& e) {
        spdlog::warn("fill journal records {} not cleared yet (the reconciler will): {}", fmt::join(ids, ","),
                     e.what());
    }
}

int ReconcileAll() {
    std::vector<std::int32_t> sales;
    {
        db::Connection fe(db::kFrontEnd);
        Ensure(fe);
        db::ResultSet rs = fe.Open(fmt::format(
            "SELECT numorc FROM {} UNION SELECT numorc FROM {} ORDER BY numorc", kTable, kIntentTable));
        for (rs.First(); !rs.Eof(); rs.Next()) sales.push_back(rs.FieldAt(0).AsInteger());
    }
    int settled = 0;
    for (std::int32_t numorc : sales) {
        try {
            if (ReconcileSale(numorc)) ++settled;
        } catch (const std::exception& e) {
            spdlog::warn("fill moves of sale {} not settled yet: {}", numorc, e.what());
        }
    }
    if (auto open = OpenRecords()) g_openAfterPass = *open;
    return settled;
}

std::optional<std::int64_t> OpenRecords() {
    try {
        // Which tables are there first: a statement naming an absent table fails whatever its
        // conditions say.
        db::Connection fe(db::kFrontEnd);
        db::ResultSet there = fe.Open(fmt::format(
            "SELECT to_regclass('{}') IS NOT NULL, to_regclass('{}') IS NOT NULL", kTable, kIntentTable));
        if (!there.FieldAt(0).AsBoolean()) return std::nullopt;
        const bool intents = there.FieldAt(1).AsBoolean();
        db::ResultSet rs = fe.Open(intents ? fmt::format("SELECT (SELECT count(*) FROM {}) + (SELECT count(*) FROM {})",
                                                         kTable, kIntentTable)
                                           : fmt::format("SELECT count(*) FROM {}", kTable));
        return rs.FieldAt(0).AsInt64();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::int64_t> OpenAfterLastPass() {
    const std::int64_t n = g_openAfterPass.load();
    if (n < 0) return std::nullopt;
    return n;
}

// ---------------------------------------------------------------------------------------------
// The background reconciler

struct Reconciler::State {
    std::mutex mutex;
    std::condition_variable wake;
    // Read and written under `mutex`.
    bool stop = false;
    std::thread thread;
};

std::chrono::milliseconds Reconciler::DefaultPeriod() { return std::chrono::milliseconds(g_periodMs.load()); }
// Affects later calls of DefaultPeriod; a running reconciler keeps the period it was built with.
void Reconciler::SetDefaultPeriod(std::chrono::milliseconds period) { g_periodMs = period.count(); }
void Reconciler::Disable() { g_disabled = true; }
bool Reconciler::Disabled() { return g_disabled.load(); }

Reconciler::Reconciler(std::chrono::milliseconds period) : state_(new State) {
    if (g_disabled) return;
    // The thread holds a copy of the state pointer, which stays valid because the destructor joins
    // before deleting. The first pass starts at once, without waiting a period.
    state_->thread = std::thread([s = state_, period] {
        bool failing = false;
        std::unique_lock lock(s->mutex);
        while (!s->stop) {
            // Released during the pass so that the destructor can set `stop` meanwhile.
            lock.unlock();
            try {
                ReconcileAll();
                if (failing) spdlog::info("fill reconciler: the databases answer again");
                failing = false;
            } catch (const std::exception& e) {
                // Said once per outage, not every pass.
                if (!failing) spdlog::warn("fill reconciler: pass failed, trying again: {}", e.what());
                failing = true;
            }
            lock.lock();
            // The predicate is tested before sleeping, so a stop set during the pass ends the wait
            // at once, and a spurious wake-up does not start a pass early.
            s->wake.wait_for(lock, period, [&] { return s->stop; });
        }
    });
}

Reconciler::~Reconciler() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stop = true;
    }
    state_->wake.notify_all();
    // Waits for a pass in progress to finish. There is no thread to join if the reconciler was
    // disabled when constructed.
    if (state_->thread.joinable()) state_->thread.join();
    delete state_;
}

}  // namespace fill_journal
