#pragma once
// The consumer's receipt of an NFC-e (DANFE NFC-e) as one HTML page with print CSS for 80 mm or
// 58 mm rolls, drawn from the document's XML: the page is a second rendering of the same reading
// of the tables, so its key, times and values are the XML's. The printed page is the roll's width
// and about the receipt's length; an off-line contingency document not yet authorised prints the
// consumer's copy and the establishment's, one page each.
#include <string>

struct DanfeOptions {
    int largura = 80;    // the roll's width in millimetres: 80 or 58
    std::string status;  // the document's status: "A" authorised, "T" contingency, "4" denied
    double troco = 0;    // the sale's change, which the layout's payments have no place for
};

// The page; an EConvertError when the XML cannot be read.
std::string DanfeHtml(const std::string& xml, const DanfeOptions& options);

// The QR code of `text` as inline SVG (a quiet zone of four modules), `size` millimetres wide;
// empty when it cannot be encoded.
std::string QrCodeSvg(const std::string& text, int sizeMm);
