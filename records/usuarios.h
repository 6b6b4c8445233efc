/*
 * Keeps the field list of a user record in one macro, TUSUARIOS_FIELDS, where each entry pairs a
 * C++ type with a member name. The struct hands that list to both REC_MEMBER and REC_FIELDS, so a
 * field is added, retyped or moved in one place and the two uses cannot drift apart.
 */
#pragma once
// Users of the ERP as the devices see them.
#include "records/record.h"

// clang-format off
#define TUSUARIOS_FIELDS(F) \
    F(std::int32_t, codusu) \
    F(std::string,  nomusu) \
    F(std::string,  senusu) \
    F(bool,         habsgc) \
    F(bool,         habsiscai) \
    F(bool,         haborcam) \
    F(bool,         blqfechavenda) \
    F(bool,         ajuregponto) \
    F(bool,         libcliblq) \
    F(bool,         libdesven) \
    F(bool,         xhabeditarprecocliente) \
    F(std::string,  veroutroscx) \
    F(bool,         xperabrircaixa) \
    F(bool,         xhablibdevaposdias) \
    F(bool,         naoversaldocaixa) \
    F(std::string,  ususuper) \
    F(std::string,  usubloq) \
    F(std::int32_t, id) \
    F(std::string,  acessomobile) \
    F(std::string,  mantertreeviewvisivel) \
    F(std::int32_t, grauadministrativo) \
    F(std::int32_t, idfun) \
    F(std::string,  senusumd5) \
    F(std::string,  codven) \
    F(std::string,  xlibacessocontabanco) \
    F(std::int32_t, idimportacao) \
    F(std::int32_t, idempusu) \
    F(std::int32_t, xtempobloqueiosistema) \
    F(std::string,  gestorestoque) \
    F(std::string,  xperemitirnf) \
    F(std::string,  codbarlib) \
    F(std::string,  ctrsenlib) \
    F(std::int32_t, idmotorista) \
    F(std::string,  nommot)
// clang-format on

struct TUsuarios {
    // Here F is REC_MEMBER, so the first entry becomes REC_MEMBER(std::int32_t, codusu), and the
    // rest follow in list order.
    TUSUARIOS_FIELDS(REC_MEMBER)
    REC_FIELDS(TUSUARIOS_FIELDS)
};
