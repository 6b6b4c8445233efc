#pragma once
// The stock card: one row per stock movement of a product.
#include <cstdint>
#include <string>
#include <string_view>

#include "server/datetime.h"
#include "server/db.h"
#include "server/money.h"
#include "server/text.h"

// A text that keeps at most N characters: a longer one is cut when assigned.
template <std::size_t N>
class TextoAte {
public:
    TextoAte& operator=(std::string_view s) {
        value_ = FirstCharacters(s, N);
        return *this;
    }
    const std::string& str() const { return value_; }

private:
    std::string value_;
};

// One stock-card row, filled before it is written.
struct TFichaEstoque {
    TextoAte<4> CodGru;
    TextoAte<6> CodProd;
    DateTime Data;
    Money Qtd;
    TextoAte<1> Tipo;
    TextoAte<35> Programa;
    TextoAte<45> NomPro;
    TextoAte<15> NumDoc;
    TextoAte<20> NumFab;
    TextoAte<35> ForCli;
    TextoAte<3> CodVen;
    TextoAte<35> NomVen;
    TextoAte<100> Obs;
    double QtdPec = 0;
    double EstAnt = 0;     // stock before the movement; 0: read from the product
    double EstAntPec = 0;
    std::int32_t CodUsu = 0;
    TextoAte<50> NomUsu;
    std::int32_t NumIdRegFicha = 0;
    std::int32_t IdEmpresa = 0;
    double Precus2Ant = 0;
    std::int32_t NumRet = 0;
    std::int32_t IdLotEst = 0;  // a batch movement (below 1: none)
    std::string NumLote;
    std::int32_t IdEst = 0;
};

struct TFichaEstoqueService {
    // Writes the row on `c`, inside the caller's transaction when one is open, so that the card
    // row stands or falls with the movement it records. False without a record; a failure raises
    // "Error ao Atualizar Ficha Estoque." and the database's message. The user and machine
    // arguments are not stored.
    static bool AtualizarFichaEstoque(db::Connection& c, const TFichaEstoque* pFichaEstoque, std::int32_t pCodUsu,
                                      const std::string& pNomUsu, const std::string& pNomMaq);
};
