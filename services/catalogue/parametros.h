#pragma once
// System, password and per-device parameters of the ERP.
#include <string>

#include "records/parametros.h"
#include "records/record_template.h"

struct TParametroSistemaService {
    static TParametroSistema GetParametroSistema();
    // The statement GetParametroSistema runs (no parameters).
    static std::string SistemaSql();
    // The same record as the route answers it, written from its row.
    static RecordJson<TParametroSistema> GetParametroSistemaJson();
    static RecordJson<TParametroSenha> GetParametroSenha();
    static RecordJson<TParametroSistemaMobile> GetParametroSistemaMobile(const std::string& pIMEI);
    // A colour "0" is stored as the empty text.
    static void GravarTemaMobile(const std::string& pIMEI, const std::string& pCorForm, const std::string& pCorTituloForm);
    // The device's NFC-e terminal number; empty for an unknown device.
    static std::string GetNumTerminalNFCe(const std::string& pIMEI);
    // The ERP's movement date; the zero date-time when there is none.
    static DateTime RetonarDataMovimento();
};
