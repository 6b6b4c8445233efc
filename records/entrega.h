/*
 * Field-list macros describe the delivery records, and each struct expands its list twice:
 * REC_MEMBER declares the members, REC_FIELDS builds the ForEachField that JSON writing, JSON
 * reading and result-set loading walk. An entry's position therefore fixes its place in the JSON,
 * and its name is both the JSON member and the column looked up. Nesting stops at one level, as
 * the item types hold no lists.
 */
#pragma once
// Deliveries: the vehicles, the delivery orders with their items, and the load orders that the
// drivers' app confirms and synchronises.
#include <vector>

#include "records/record.h"

// clang-format off
#define TVEICULOSENTREGA_FIELDS(F) \
    F(std::int32_t, id)            \
    F(std::string,  placa)         \
    F(std::string,  descricao)

// Columns match these names without regard to case, JSON members only in this exact case.
#define TITENSPEDIDOENTREGA_FIELDS(F) \
    F(std::int32_t, id)               \
    F(std::string,  codgru)           \
    F(std::string,  codpro)           \
    F(std::string,  nompro)           \
    F(double,       qtdbai)           \
    F(std::int32_t, numorc)           \
    F(std::int32_t, numret)
// clang-format on

struct TVeiculosEntrega {
    // Expands to "std::int32_t id{};" and so on, so a new record starts with 0 and empty texts,
    // which stay where a column or member is absent.
    TVEICULOSENTREGA_FIELDS(REC_MEMBER)
    REC_FIELDS(TVEICULOSENTREGA_FIELDS)
};

struct TItensPedidoEntrega {
    TITENSPEDIDOENTREGA_FIELDS(REC_MEMBER)
    REC_FIELDS(TITENSPEDIDOENTREGA_FIELDS)
};

// One delivery order. The lists never fill `Itens`: it goes out as an empty array.
// clang-format off
#define TPEDIDOSENTREGA_FIELDS(F)                \
    F(std::int32_t,                     numret)  \
    F(std::string,                      codcli)  \
    F(std::string,                      nomcli)  \
    F(std::string,                      endcli)  \
    F(std::string,                      baicli)  \
    F(std::string,                      horret)  \
    F(std::string,                      cepcli)  \
    F(std::string,                      muncli)  \
    F(std::string,                      estcli)  \
    F(std::string,                      numend)  \
    F(std::string,                      obsret1) \
    F(std::string,                      obsret2) \
    F(std::string,                      obsret3) \
    F(std::string,                      situacao) \
    F(std::string,                      status)  \
    F(std::int32_t,                     numorc)  \
    F(DateTime,                         datret)  \
    F(std::string,                      sel)     \
    F(std::int32_t,                     idmotorista) \
    F(std::vector<TItensPedidoEntrega>, Itens)

// A load order; the synchronisation's body carries the deliveries in `Itens`.
#define TORDEMENTREGA_FIELDS(F)     \
    F(std::int32_t, id)             \
    F(std::int32_t, numret)         \
    F(std::int32_t, numorc)         \
    F(std::string,  placa)          \
    F(std::string,  status)         \
    F(std::int32_t, idmotorista)    \
    F(std::string,  codcli)         \
    F(std::string,  nomcli)         \
    F(std::string,  endcli)         \
    F(std::string,  baicli)         \
    F(std::string,  cepcli)         \
    F(std::string,  muncli)         \
    F(std::string,  estcli)         \
    F(std::string,  numend)         \
    F(DateTime,     datret)         \
    F(std::string,  horret)         \
    F(DateTime,     datcarga)       \
    F(std::string,  horcarga)       \
    F(DateTime,     dattransito)    \
    F(std::string,  hortransito)    \
    F(DateTime,     datentrega)     \
    F(std::string,  horentrega)     \
    F(std::string,  situacao)       \
    F(std::string,  imgdoc)         \
    F(double,       latitude)       \
    F(double,       longitude)
// clang-format on

struct TPedidosEntrega {
    // ReadColumn does nothing for a vector, so even a result column named like the list would
    // leave it as it is.
    TPEDIDOSENTREGA_FIELDS(REC_MEMBER)
    REC_FIELDS(TPEDIDOSENTREGA_FIELDS)
};

struct TOrdemEntregaItens {
    TORDEMENTREGA_FIELDS(REC_MEMBER)
    REC_FIELDS(TORDEMENTREGA_FIELDS)
};

// Reuses the whole item list, so a field added there reaches both types. The vector type passes as
// one macro argument because it has no comma; std::map<K, V> would be split in two.
#define TORDEMENTREGAS_FIELDS(F) TORDEMENTREGA_FIELDS(F) F(std::vector<TOrdemEntregaItens>, Itens)

struct TOrdemEntregas {
    // A null or absent Itens leaves a new record's list empty; an element that is not an object,
    // null included, raises EJsonRead.
    TORDEMENTREGAS_FIELDS(REC_MEMBER)
    REC_FIELDS(TORDEMENTREGAS_FIELDS)
};
