#pragma once
// Stock: the batches of a product and the count of one product that a device sends.
#include <vector>

#include "records/record.h"

// clang-format off
#define TLOTES_FIELDS(F)             \
    F(std::int32_t, id)              \
    F(std::string,  codgru)          \
    F(std::string,  codpro)          \
    F(std::string,  numlote)         \
    F(DateTime,     datfab)          \
    F(DateTime,     datven)          \
    F(Money,        qtdent)          \
    F(Money,        estatu)          \
    F(std::string,  numfab)          \
    F(std::int32_t, idlotest)        \
    F(std::int32_t, ctlot)           \
    F(std::string,  stlot)           \
    F(std::string,  codfor)          \
    F(DateTime,     datent)          \
    F(DateTime,     datmov)          \
    F(std::string,  tpreg)           \
    F(std::string,  indemusu)        \
    F(double,       qtutr)           \
    F(double,       qtui)            \
    F(double,       qtblh)           \
    F(double,       qtmlh)           \
    F(double,       qtmeq)           \
    F(double,       qtufc)           \
    F(double,       teor)            \
    F(double,       dilui)           \
    F(double,       densi)           \
    F(Money,        estori)          \
    F(Money,        saidatr)         \
    F(std::int32_t, numnota)         \
    F(std::int32_t, ordlot)          \
    F(std::int32_t, idest)           \
    F(std::int32_t, idrefpro)        \
    F(std::string,  numloteori)      \
    F(double,       qtdcontagem)     \
    F(double,       qtddiferenca)
// clang-format on

// One batch. In a count, `qtdcontagem` is what was counted of it and `qtddiferenca` the change
// of its stock, both worked out by the device.
struct TLotes {
    TLOTES_FIELDS(REC_MEMBER)
    REC_FIELDS(TLOTES_FIELDS)
};

// clang-format off
#define TPRODUTOLOTE_FIELDS(F)          \
    F(std::string,         codgru)      \
    F(std::string,         codpro)      \
    F(std::string,         nompro)      \
    F(double,              qtdcontagem) \
    F(double,              estatu)      \
    F(std::string,         locacao)     \
    F(std::int32_t,        codusu)      \
    F(std::string,         nomusu)      \
    F(std::string,         motivo)      \
    F(std::vector<TLotes>, Lotes)
// clang-format on

// The count of one product: what was counted, the stock the device knew, and its batches.
struct TProdutoLote {
    TPRODUTOLOTE_FIELDS(REC_MEMBER)
    REC_FIELDS(TPRODUTOLOTE_FIELDS)
};
