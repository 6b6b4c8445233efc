#pragma once
// The pump-fill board of a fuel station and each device's selection of fills.
#include <string>
#include <vector>

#include "records/posto.h"
#include "records/record_template.h"

struct TPostoService {
    // Unsold fills that are free or held by the device, newest first (tidies stale selections first).
    static RecordsJson<TQuadroAbastecidas> GetQuadroAbastecidas(const std::string& pFiltro, std::int32_t pQtdRec,
                                                                const std::string& pIMEI);
    static RecordsJson<TQuadroAbastecidas> GetQuadroAbastecidasSelecionadas(const std::string& pIMEI);
    // {"totvenda":"%g","totprecus":"%g"} of the device's selected fills.
    static std::string GetTotalAbastecidasSelecionada(const std::string& pIMEI);
    // Selects or deselects a fill: empty text on success, else the message to show.
    static std::string SelecionarAbastecida(std::int32_t pNumAba, const std::string& pIMEI);
    static void RepararAbastecidas(const std::string& pNumTerminalNFCe);
    static bool FuelEmPausa();
};
