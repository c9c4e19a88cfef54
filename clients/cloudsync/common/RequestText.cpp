/*
 * Helpers for request texts: URI encoding of form values (with ":" and "," kept in status texts),
 * lookup in a reply record, one-line refusal reasons, and exception texts built by rethrowing the
 * active exception. For a refusal, messageOf feeds the body to the SAX handler FirstMessage to
 * pull out the first message element. oneLine then flattens the result and cuts it to 200 bytes.
 */
#include "RequestText.h"

#include "NuvaroException.h"
#include "NuvaroUtil.h"
#include "nuvarocbfs_Defs.h"
#include "nuvarocbfs_SaxBase.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <exception>
#include <sstream>

namespace Nuvaro {
namespace Sync {
namespace RequestText {

namespace {

// The text of the first "message" element of a document, wherever it
// stands; "" when the document has none (or is no XML).
class FirstMessage : public Nuvaro::SaxHandlerBase {
public:
    void startElement(const Poco::XML::XMLString&, const Poco::XML::XMLString& localName,
                      const Poco::XML::XMLString&, const Poco::XML::Attributes&) override {
        // m_done stops later message elements from replacing the first one's text.
        if (!m_done && localName == "message") {
            m_inMessage = true;
            m_text.clear();
        }
    }
    void endElement(const Poco::XML::XMLString&, const Poco::XML::XMLString& localName,
                    const Poco::XML::XMLString&) override {
        if (m_inMessage && localName == "message") {
            m_inMessage = false;
            m_done = true;
        }
    }
    void characters(const Poco::XML::XMLChar ch[], int start, int length) override {
        // Text may arrive in several calls, so each piece is appended.
        if (m_inMessage)
            m_text.append(ch + start, static_cast<std::string::size_type>(length));
    }
    // The message, once its element ended.
    std::string text() const { return m_done ? m_text : std::string(); }

private:
    bool m_inMessage = false;
    bool m_done = false;
    std::string m_text;
};

std::string messageOf(const std::string& body) {
    // A body without "<message" is not parsed at all.
    if (body.find("<message") == std::string::npos)
        return std::string();
    FirstMessage handler;
    std::istringstream in(body);
    try {
        // A parse error is swallowed; text() still returns a message whose end tag was seen before
        // the error.
        Nuvaro::runSaxParse(handler, in);
    } catch (...) {
        // A document cut short or broken after its message still has it.
    }
    return handler.text();
}

const std::string::size_type kReasonBytes = 200;

std::string oneLine(const std::string& text) {
    const std::string shown = Nuvaro::Util::displayableUtf8(text);
    std::string line;
    bool gap = false;
    for (char c : shown) {
        const unsigned char byte = static_cast<unsigned char>(c);
        // Control bytes, blank and DEL start a gap. A gap is written as a single blank only
        // between two kept characters, so both ends come out trimmed.
        if (byte <= 0x20 || byte == 0x7f) {
            gap = true;
            continue;
        }
        if (gap && !line.empty())
            line += ' ';
        gap = false;
        line += c;
    }
    if (line.size() <= kReasonBytes)
        return line;
    // The cut moves back past continuation bytes, so a multi-byte character straddling byte 200 is
    // dropped whole.
    std::string::size_type cut = kReasonBytes;
    // Not inside a character: UTF-8 continuation bytes are 10xxxxxx.
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
        --cut;
    return line.substr(0, cut) + "...";
}

} // namespace

std::string formValue(const std::string& value) {
    std::string out;
    Poco::URI::encode(value, Nuvaro::Defs::HTTP::URL_SPECIAL_CHARS, out);
    return out;
}

std::string statusFormValue(const std::string& status) {
    std::string out;
    std::string::size_type start = 0;
    while (true) {
        std::string::size_type separator = status.find_first_of(":,", start);
        // Once no separator is left, separator - start with npos takes the rest.
        // "server:12,peer:3" gives the segments "server", "12", "peer" and "3", with the
        // separators copied between them.
        out += formValue(status.substr(start, separator - start));
        if (separator == std::string::npos)
            return out;
        out += status[separator];
        start = separator + 1;
    }
}

std::string recordValue(const Nuvaro::Record& record, const std::string& key) {
    // A null record reads as every key absent.
    if (!record)
        return std::string();
    auto found = record->find(key);
    return found == record->end() ? std::string() : found->second;
}

std::string refusalReason(const std::string& body) {
    const std::string message = oneLine(messageOf(body));
    return message.empty() ? oneLine(body) : message;
}

std::string exceptionLine(const std::string& name, const std::string& pocoGap, const std::string& otherGap) {
    try {
        // Rethrowing the active exception lets the catch clauses pick its type; with no exception
        // active, throw; calls std::terminate.
        throw;
    } catch (const Poco::Exception& e) {
        return name + pocoGap + "Poco Exception caught : " + e.displayText() + " " + e.message();
    } catch (const Nuvaro::Exception& e) {
        return name + otherGap + "Exception caught : " + e.message();
    } catch (const std::exception& e) {
        return name + otherGap + "Exception caught : " + e.what();
    } catch (...) {
        return name + otherGap + "Unknown Exception caught : ";
    }
}

std::string exceptionLine(const std::string& name, const std::string& gap) {
    return exceptionLine(name, gap, gap);
}

std::string exceptionText() {
    try {
        throw;
    } catch (const Poco::Exception& e) {
        return e.displayText();
    } catch (const Nuvaro::Exception& e) {
        return e.message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return std::string();
    }
}

} // namespace RequestText
} // namespace Sync
} // namespace Nuvaro
