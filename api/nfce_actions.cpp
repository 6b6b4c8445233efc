// Actions of the NFC-e: generation from a sale, a document sent by the device, its XML.
#include "api/actions.h"
#include "services/coupon/cupom.h"

Answer GerarNFCe(Context& c) {
    return RenderText(
        TCupomService::GerarNFCe(c.Int("pNumOrc"), c.Bool("pContingencia"), c.Int("pCodUsu"), c.Text("pIMEI")));
}
