/*
 * Three independent flat records, each generated from one field list that supplies both its
 * members and the ForEachField walk. Loading a row or a JSON body fills the fields by name, and
 * writing emits them in list order. None of them holds a list, so a single result row can fill a
 * whole record.
 */
#pragma once
// System, password and per-device parameters.
#include "records/record.h"

// clang-format off
#define TPARAMETROSISTEMA_FIELDS(F)           \
    F(std::string,  xnomempresa)              \
    F(std::string,  xendemp)                  \
    F(std::string,  xbaiemp)                  \
    F(std::string,  xmunemp)                  \
    F(std::string,  codmun)                   \
    F(std::string,  xestemp)                  \
    F(std::string,  xfonemp)                  \
    F(std::string,  xcnpjemp)                 \
    F(std::string,  xinsemp)                  \
    F(std::string,  xcepemp)                  \
    F(std::string,  gradeorcamento)           \
    F(std::int32_t, tipmainmenu)              \
    F(std::string,  lancartefnocx)            \
    F(std::string,  lancartefdocaut)          \
    F(std::string,  xhabcondicial)            \
    F(std::string,  xnivel)                   \
    F(std::string,  xpermitirprecosuperirdonivel) \
    F(std::string,  xdavarredondapar)         \
    F(std::int32_t, xdavarredondapardec)      \
    F(std::string,  xtravarestoqueneg)        \
    F(std::int32_t, xatucadastrocliprazo)     \
    F(std::string,  xliberarclienteorcam)     \
    F(std::string,  xdavcalcdevlimite)        \
    F(std::string,  verclidesatualizado)      \
    F(std::string,  xhabctb)                  \
    F(std::string,  codplaest)                \
    F(std::string,  codplaestalmoxarifado)    \
    F(std::string,  codplaestfalta)           \
    F(std::string,  codplaestsobra)

#define TPARAMETROSENHA_FIELDS(F) \
    F(std::string, senhamaster)   \
    F(std::string, iniciar18)     \
    F(std::string, iniciar64)

// The field data goes out as a full date-time, or null when zero, while hora is plain text: it is
// written as stored and read without a check of its form.
#define TPARAMETROSISTEMAMOBILE_FIELDS(F) \
    F(std::int32_t, id)                   \
    F(std::string,  descricao)            \
    F(std::string,  imei)                 \
    F(std::string,  acessomobile)         \
    F(std::int32_t, codusu)               \
    F(DateTime,     data)                 \
    F(std::string,  hora)                 \
    F(std::string,  ativo)                \
    F(std::string,  xnumterminalnfce)     \
    F(std::string,  corform)              \
    F(std::string,  cortituloform)
// clang-format on

struct TParametroSistema {
    // The text settings take a JSON string of any wording, the int32 ones a number: "1" and 1.5
    // are refused, 1.0 is read as 1.
    TPARAMETROSISTEMA_FIELDS(REC_MEMBER)
    REC_FIELDS(TPARAMETROSISTEMA_FIELDS)
};
struct TParametroSenha {
    // A column absent from the result leaves its text empty, which looks the same as a column that
    // is stored empty.
    TPARAMETROSENHA_FIELDS(REC_MEMBER)
    REC_FIELDS(TPARAMETROSENHA_FIELDS)
};
struct TParametroSistemaMobile {
    TPARAMETROSISTEMAMOBILE_FIELDS(REC_MEMBER)
    REC_FIELDS(TPARAMETROSISTEMAMOBILE_FIELDS)
};
