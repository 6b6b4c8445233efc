#pragma once
// Moving a pump fill between the front end's pending and sold tables, atomically per fill and
// with what it takes to put it back where it was.
#include <functional>
#include <optional>
#include <string>

#include "server/db.h"

struct MovedFill {
    std::int32_t numaba = 0;
    std::string from, to;    // tables it left and entered
    db::ResultSet fromRow;   // the row as it was in `from`
    db::ResultSet console;   // its console row before (possibly empty)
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

// Moves fill `numaba` (if `from` holds it with a known pump and tank, and `claim` holds for it)
// in one front-end transaction, under the fill's row lock: `copy` writes it into `to` (an
// INSERT ... SELECT from `from`), then it leaves `from`, then `console` updates its console
// row. Nothing when the fill is not there or not to be taken.
std::optional<MovedFill> MoveFill(db::Connection& fe, std::int32_t numaba, const std::string& from,
                                  const std::string& to, const FillClaim& claim, const FillStatement& copy,
                                  const FillStatement& console);

// Undoes a MoveFill: the fill leaves `to`, its old row returns to `from`, its console row is
// restored. Errors are logged, not thrown (this runs while another failure is being answered).
void PutBack(db::Connection& fe, const MovedFill& fill);
