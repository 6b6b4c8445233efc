#pragma once
// Moving a pump fill between the front end's pending and sold tables, atomically per fill and
// recorded in the fill journal (services/coupon/fill_journal.h) in the same transaction, so that
// a move whose sale never came to be can be undone, by this process or after it.
#include <functional>
#include <optional>
#include <string>

#include "server/db.h"
#include "services/coupon/fill_journal.h"

// A fill's quantity and totaliser readings as the pump recorded them (NULL as 0).
struct FillFigures {
    double qtdlit = 0, leiini = 0, leifin = 0;
};

struct MovedFill {
    std::int32_t numaba = 0;
    std::int64_t record = 0;  // its fill journal record
    FillFigures pump;         // read under the fill's row lock, as it left `from`
};

// Sets a statement (with :numaba, bound by MoveFill) and its other parameters; gets the fill's
// row as it was in `from`.
using FillStatement = std::function<void(db::Query&, const db::ResultSet& fill)>;

// Which fills a move may take: a further condition on the fill's row (alias A), with the
// parameters it names bound by `bind`. Empty: any fill that is there.
struct FillClaim {
    std::string where;
    std::function<void(db::Query&)> bind;
};

// For whom a fill moves: the sale, the operation, and the terminal a cancellation gives it to.
struct FillMoveFor {
    std::int32_t numorc = 0;
    fill_journal::Operacao op = fill_journal::Operacao::Abertura;
    std::string terminal;
};

// Moves fill `numaba` (if `from` holds it with a known pump and tank, and `claim` holds for it)
// in one front-end transaction, under the fill's row lock: the move is recorded in the journal,
// `copy` writes it into `to` (an INSERT ... SELECT from `from`), then it leaves `from`, then
// `console` updates its console row. Nothing when the fill is not there or not to be taken.
std::optional<MovedFill> MoveFill(db::Connection& fe, std::int32_t numaba, const std::string& from,
                                  const std::string& to, const FillClaim& claim, const FillMoveFor& forSale,
                                  const FillStatement& copy, const FillStatement& console);
