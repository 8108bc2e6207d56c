#include "splash.h"

namespace kalnora {

namespace {

struct splashColours {
    const char* background; // also the web view's own default background, so nothing flashes
    const char* text;
    const char* upperMark;
    const char* lowerMark;
};

constexpr splashColours lightSplash{"#f4f7fa", "#516577", "#122d42", "#1d5bd0"};
constexpr splashColours darkSplash{"#0f1923", "#9fb0c2", "#e4ebf2", "#7aa5f5"};

} // namespace

std::string splashPage(lang language, bool dark, std::string_view key) {
    const splashColours& c = dark ? darkSplash : lightSplash;
    std::string page = "<!doctype html>\n<html lang=\"";
    page += language == polish ? "pl" : "en";
    page += "\">\n<head>\n<meta charset=\"utf-8\">\n<title>Kalnora</title>\n<style>\n"
            "html,body{height:100%;margin:0}\n"
            "body{display:grid;place-items:center;background:";
    page += c.background;
    page += ";color:";
    page += c.text;
    page += ";font:16px \"Segoe UI\",system-ui,sans-serif}\n"
            "main{display:grid;justify-items:center;gap:16px}\n"
            "p{max-width:30em;margin:0 24px;text-align:center}\n"
            "</style>\n</head>\n<body>\n<main>\n"
            // The mark as in the application's icon, on the same 64 × 64 grid: a block
            // with rounded corners above a bar whose right end is a half circle.
            "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 64 64\" width=\"56\" height=\"56\" "
            "aria-hidden=\"true\">"
            "<rect x=\"8\" y=\"10\" width=\"32\" height=\"20\" rx=\"5\" fill=\"";
    page += c.upperMark;
    page += "\"/><path d=\"M8 36H47A9 9 0 0 1 47 54H8Z\" fill=\"";
    page += c.lowerMark;
    page += "\"/></svg>\n<p role=\"status\">";
    page += say(language, key); // table texts are plain: inserted as they are
    page += "</p>\n</main>\n</body>\n</html>\n";
    return page;
}

std::string splashAddress(std::string_view html) {
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string address = "data:text/html;charset=utf-8;base64,";
    for (size_t at = 0; at < html.size(); at += 3) {
        size_t left = html.size() - at;
        unsigned bits = static_cast<unsigned char>(html[at]) << 16;
        if (left > 1) bits |= static_cast<unsigned char>(html[at + 1]) << 8;
        if (left > 2) bits |= static_cast<unsigned char>(html[at + 2]);
        address += digits[bits >> 18 & 63];
        address += digits[bits >> 12 & 63];
        address += left > 1 ? digits[bits >> 6 & 63] : '=';
        address += left > 2 ? digits[bits & 63] : '=';
    }
    return address;
}

} // namespace kalnora
