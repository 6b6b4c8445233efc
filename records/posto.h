/*
 * One flat record whose field list yields both the members and the walk used to load it from a row
 * and turn it into JSON.
 */
#pragma once
// One row of the pump-fill board.
#include "records/record.h"

// clang-format off
#define TQUADROABASTECIDAS_FIELDS(F) \
    F(std::string,  codbom)          \
    F(DateTime,     datmov)          \
    F(std::string,  hora)            \
    F(std::int32_t, numcai)          \
    F(std::int32_t, numaba)          \
    F(std::int32_t, numorc)          \
    F(double,       qtdlit)          \
    F(std::string,  sel)             \
    F(double,       leiini)          \
    F(double,       leifin)          \
    F(double,       precovenda)      \
    F(std::string,  codecf)          \
    F(std::string,  codtan)          \
    F(double,       prebomba)        \
    F(std::string,  tippreco)        \
    F(std::string,  codbompaf)       \
    F(std::string,  codbicpaf)       \
    F(std::string,  codgru)          \
    F(std::string,  codpro)          \
    F(std::string,  nompro)
// clang-format on

struct TQuadroAbastecidas {
    // The double fields are written in their shortest exact form, so 12.50 goes out as 12.5; a
    // fixed number of decimals is left to the reader.
    TQUADROABASTECIDAS_FIELDS(REC_MEMBER)
    REC_FIELDS(TQUADROABASTECIDAS_FIELDS)
};
