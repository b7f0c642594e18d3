/*
 * Builds the HTML body of the broker's root page from one trust snapshot. Text taken from the
 * snapshot passes through Escaped before it joins the markup, and the list of stores appears only
 * for a broker with its own authority.
 */
#include "broker/trust/local_credentials.h"
#include "broker/trust/trust_report.h"

namespace {

// Works in one pass over the input, so the ampersands it adds are not escaped again: a<b&c becomes
// a&lt;b&amp;c. Single quotes pass unchanged, so the result suits element text and double-quoted
// attributes, not single-quoted ones.
std::string Escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace

std::string TrustPageBody(const TrustSnapshot& snapshot) {
    std::string page = "<p>DvZelBroker is running here, and this browser now accepts its certificate.</p>";
    page += snapshot.ownAuthority ? "<p>Certificate: made for this user by its own local authority.</p>"
                                  : "<p>Certificate: the development certificate built into this broker.</p>";
    page += "<p>SHA-256 fingerprint: <code id=\"fingerprint\">" + Escaped(snapshot.fingerprint) + "</code></p>";
    page += "<p>Valid until: <span id=\"expiry\">" + Escaped(UtcDate(snapshot.notAfter)) + "</span></p>";
    if (snapshot.ownAuthority) {
        page += "<p>Trust stores that hold its authority:</p><ul id=\"stores\">";
        for (const std::string& store : snapshot.trustingStores) page += "<li>" + Escaped(store) + "</li>";
        page += "</ul>";
        if (snapshot.trustingStores.empty()) page += "<p>None yet.</p>";
        // Without certutil the list is empty too, so the page then shows both "None yet." and this
        // note.
        if (!snapshot.storeNote.empty()) page += "<p>" + Escaped(snapshot.storeNote) + "</p>";
    }
    page += "<p>Go back to the page that sent you here and connect again.</p>";
    return page;
}
