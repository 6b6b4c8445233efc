#pragma once
// The requests of one forecourt write road, as the load drivers send them: a coupon of two fills,
// then (after its closing) the card payment in three instalments.
#include <string>

inline std::string RoadCoupon(long sale, long firstFill) {
    const std::string item = R"({"codgru":"0001","codpro":"000001","nompro":"GASOLINA COMUM","codbom":"B01",)"
                             R"("codbompaf":"01","codbicpaf":"01","codtan":"T01","qtdbai":20,"leiini":0,"leifin":20,"numaba":)";
    return R"({"numorc":)" + std::to_string(sale) +
           R"(,"nivel":"1","codecf":"001","codusuinc":1,"codcli":"999999","condicoes":"V","Itens":[)" + item +
           std::to_string(firstFill) + "}," + item + std::to_string(firstFill + 1) + "}]}";
}

inline std::string RoadCardPayment(long sale) {
    return R"({"numorc":)" + std::to_string(sale) +
           R"(,"nomrede":"VISA CREDITO","numparc":3,"valtransacao":247.92,"numaut":"123456789",)"
           R"("numecf":"1","numcai":1,"codusu":1,"datmov":"2026-12-15T00:00:00.000Z","imei":"IMEI1"})";
}
