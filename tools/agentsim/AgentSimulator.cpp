/*
 * Generates IPFIX traffic shaped like an endpoint agent's: a fixed set of templates, a pool of
 * simulated endpoints built at construction, and records whose values all come from one seeded
 * generator. Templates are built once from element id lists. Two lookup tables fix each element's
 * width and its longest variable value, and recordsPerMessage uses those maxima to size worst-case
 * messages. Every data message draws records through takeRecords, which first reuses a record held
 * back in pending for that template, so a record that did not fit opens the next message. The
 * clock and the sequence number advance only with records, so the bytes depend only on the seed
 * and the order of calls.
 */
#include "AgentSimulator.h"

#include <algorithm>
#include <ctime>
#include <stdexcept>

namespace agentsim {

namespace {

// Size of the IPFIX message header; every set adds its own 4-byte header on top.
constexpr std::size_t kHeaderBytes = 16;
constexpr std::size_t kSetHeaderBytes = 4;
// Simulated wall clock at the start of every stream, so that the time fields
// do not depend on when the simulator runs.
constexpr std::uint32_t kClockStart = 1700000000;

// Natural width of every element the agent writes; 0 marks a variable-length field.
std::uint16_t elementWidth(std::uint16_t id) {
    // An unlisted id returns 0, and field() then makes it a variable-length field.
    switch (id) {
        case 4:
        case 61:
        case 12357:
        case 12376:
        case 12380:
        case 12381:
            return 1;
        case 7:
        case 11:
        case 12361:
        case 12362:
        case 12363:
        case 12374:
        case 12375:
            return 2;
        case 8:
        case 12:
        case 150:
        case 151:
        case 12355:
        case 12356:
        case 12365:
        case 12366:
            return 4;
        case 323:
        case 12346:
        case 12347:
        case 12371:
        case 12372:
        case 12378:
        case 12386:
            return 8;
        case 27:
        case 28:
        case 12332:
            return 16;
        default:
            return 0;
    }
}

// Longest data the agent writes into a variable-length field. Chosen so that
// the widest flow record stays below one message of kMaxMessageBytes.
std::size_t maxVarLength(std::uint16_t id) {
    // writeField clips text to these maxima, and maxRecordBytes adds them up with a 1-byte prefix
    // below 255 and a 3-byte prefix from 255 on. Raising a value therefore lowers
    // recordsPerMessage.
    switch (id) {
        case 459:
            return 8;
        case 350:
        case 12364:
        case 12382:
        case 12383:
        case 12384:
        case 12385:
        case 12388:
            return 16;
        case 12360:
            return 17;
        case 12335:
        case 12337:
        case 12387:
            return 24;
        case 12336:
        case 12340:
        case 12341:
        case 12342:
        case 12343:
        case 12351:
        case 12358:
            return 32;
        case 12377:
            return 36;
        case 12333:
        case 12338:
        case 12339:
        case 12344:
        case 12345:
        case 460:
            return 40;
        case 12334:
        case 461:
            return 48;
        case 12367:
        case 12368:
        case 12369:
        case 12370:
            return 64;
        // Each list member with variable length adds a 1-byte prefix to its data.
        case 12352:  // 9-byte list header, up to 3 names of up to 20 bytes
            return 9 + 3 * (1 + 20);
        // Members of fixed length 32 carry no prefix.
        case 12353:  // up to 2 hashes of 32 bytes
            return 9 + 2 * 32;
        case 12373:  // up to 3 accounts of up to 32 bytes
            return 9 + 3 * (1 + 32);
        case 12359:  // up to 5 attributes of up to 40 bytes
            return 9 + 5 * (1 + 40);
        case 12389:
            return 320;
        case 12379:
            return 700;
        default:
            return 0;
    }
}

// Per-member caps for the lists writeField builds. They equal the member sizes summed in
// maxVarLength for 12352, 12373 and 12359.
constexpr std::size_t kModuleNameMax = 20;
constexpr std::size_t kAccountMax = 32;
constexpr std::size_t kAttributeMax = 40;

FieldSpec field(std::uint16_t id) {
    const std::uint16_t width = elementWidth(id);
    // A width of 0 becomes kVariableLength. Ids from 12332 on carry the enterprise number, the
    // same boundary the tests check.
    return FieldSpec{id, width == 0 ? kVariableLength : width,
                     id >= 12332 ? kVrzFlowEnterprise : 0};
}

Template makeTemplate(std::uint16_t id, const std::vector<std::uint16_t>& ids) {
    Template t;
    t.id = id;
    for (const auto element : ids) {
        t.fields.push_back(field(element));
    }
    return t;
}

// a is taken by value, so the caller's list is left unchanged and each flow family gets its own
// copy.
std::vector<std::uint16_t> concat(std::vector<std::uint16_t> a,
                                  const std::vector<std::uint16_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each flow family appends fields to the previous family's list, so later flow templates are
// supersets of earlier ones. 290 and 291 share wideTail and differ only in their leading address
// fields: 8 and 12 are written as IPv4, 27 and 28 as IPv6.
std::vector<Template> buildTemplates() {
    const std::vector<std::uint16_t> v1Flow = {12332, 8,   12,    7,     11,    4,
                                               150,   151, 12346, 12347, 12340, 12341};
    const std::vector<std::uint16_t> v3Flow = concat(v1Flow, {12333, 12338});
    const std::vector<std::uint16_t> v4Flow = concat(v3Flow, {61, 12339, 12342, 12343});
    const std::vector<std::uint16_t> v5Flow = concat(v4Flow, {12344, 12345, 12352, 12353});
    const std::vector<std::uint16_t> v6Flow = concat(v5Flow, {12355, 12361, 12362, 12363});
    const std::vector<std::uint16_t> v7Flow =
        concat(v6Flow, {12365, 12366, 12367, 12368, 12369, 12370, 12371, 12372, 12373});
    const std::vector<std::uint16_t> v8Flow = concat(v7Flow, {12374, 12375, 12376});
    const std::vector<std::uint16_t> v9Flow = concat(v8Flow, {12383, 12384, 12385, 12386});
    const std::vector<std::uint16_t> wideTail = {
        61,    150,   151,   12371, 12372, 12346, 12347, 12333, 12361, 12373,
        12338, 12362, 12339, 12363, 12340, 12341, 12342, 12343, 12365, 12366,
        12367, 12368, 12369, 12370, 12374, 12375, 12376, 12383, 12384, 12385,
        12386, 12344, 12345, 459,   460,   461,   12352, 12353, 12355, 12388};
    return {
        makeTemplate(261, v1Flow),
        makeTemplate(262, {8, 12, 7, 11, 4}),
        makeTemplate(263, {12332, 12334, 12335, 12336, 12337, 323}),
        makeTemplate(266, v3Flow),
        makeTemplate(269, v4Flow),
        makeTemplate(272, v5Flow),
        makeTemplate(274, {12332, 12334, 12335, 12336, 12337, 12364, 12351, 323}),
        // 323 ahead of any endpoint field: the observation time of the interface.
        makeTemplate(275, {12332, 12355, 12356, 12357, 12358, 12359, 12360, 323}),
        makeTemplate(276, v6Flow),
        makeTemplate(278, v7Flow),
        // 150 after the query fields: the time the query ran.
        makeTemplate(280, {12332, 12378, 12379, 12380, 12381, 12382, 150}),
        makeTemplate(281, v8Flow),
        makeTemplate(283, v9Flow),
        makeTemplate(285,
                     {12332, 12365, 12366, 12340, 12341, 12342, 12343, 12338, 12339, 12367, 12368,
                      12369, 12370, 12374, 12375, 12383, 12384, 12385, 12386, 12362, 12363, 150}),
        makeTemplate(288,
                     {12332, 350, 12334, 12335, 12336, 12337, 12364, 12377, 12387, 323, 12351}),
        makeTemplate(289, {12332, 12388, 12389}),
        makeTemplate(290, concat({12332, 8, 12, 7, 11, 4}, wideTail)),
        makeTemplate(291, concat({12332, 27, 28, 7, 11, 4}, wideTail)),
    };
}

std::size_t specBytes(const FieldSpec& f) {
    // A field specifier takes 4 bytes, or 8 when an enterprise number follows.
    return f.enterprise != 0 ? 8 : 4;
}

// Bytes one template adds to a template set: 4 for its id and field count plus each specifier.
// Template 262, with five standard fields, takes 4 + 5 × 4 = 24.
std::size_t templateRecordBytes(const Template& t) {
    std::size_t n = 4;
    for (const auto& f : t.fields) {
        n += specBytes(f);
    }
    return n;
}

// Truncates to max bytes; shorter strings are returned as they are.
std::string clip(std::string s, std::size_t max) {
    if (s.size() > max) {
        s.resize(max);
    }
    return s;
}

// Escapes only backslash and double quote, so C:\Windows becomes C:\\Windows. The reserve adds a
// little room for the extra backslashes.
std::string jsonEscape(const std::string& s) {
    std::string out;
    out.reserve(s.size() + 8);
    for (const char c : s) {
        if (c == '\\' || c == '"') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

struct Process {
    const char* name;
    const char* dir;
    const char* args;
};

enum OsFamily { Windows, Linux, MacOs };

// Any family other than Windows or Linux gets the macOS list.
const std::vector<Process>& processesOf(int family) {
    static const std::vector<Process> windows = {
        {"svchost.exe", "C:\\Windows\\System32", "-k netsvcs -p -s Schedule"},
        {"chrome.exe", "C:\\Program Files\\Google\\Chrome\\Application", "--type=renderer"},
        {"explorer.exe", "C:\\Windows", ""},
        {"powershell.exe", "C:\\Windows\\System32\\WindowsPowerShell\\v1.0",
         "-NoProfile -ExecutionPolicy Bypass"},
        {"OUTLOOK.EXE", "C:\\Program Files\\Microsoft Office\\root\\Office16", "/recycle"},
        {"msedge.exe", "C:\\Program Files (x86)\\Microsoft\\Edge\\Application",
         "--single-argument"},
        {"services.exe", "C:\\Windows\\System32", ""},
    };
    static const std::vector<Process> linux = {
        {"sshd", "/usr/sbin", "-D"},
        {"curl", "/usr/bin", "-sS https://example.com/"},
        {"systemd", "/usr/lib/systemd", "--user"},
        {"python3", "/usr/bin", "-m http.server 8000"},
        {"firefox", "/usr/lib/firefox", "-contentproc -childID 3"},
        {"bash", "/usr/bin", "-l"},
    };
    static const std::vector<Process> mac = {
        {"Safari", "/Applications/Safari.app/Contents/MacOS", ""},
        {"launchd", "/sbin", ""},
        {"zsh", "/bin", "-l"},
        {"Slack", "/Applications/Slack.app/Contents/MacOS", "--no-sandbox"},
    };
    return family == Windows ? windows : family == Linux ? linux : mac;
}

// compare() with a position and count stops at the string's end, so a name shorter than the prefix
// simply does not match. Anything that matches neither prefix, the empty string included, counts
// as Linux.
int familyOf(const std::string& osName) {
    if (osName.compare(0, 7, "Windows") == 0) {
        return Windows;
    }
    return osName.compare(0, 5, "macOS") == 0 ? MacOs : Linux;
}

const std::vector<std::string> kDomains = {"CORP", "EU", "LAB"};
const std::vector<std::string> kUsers = {"alice", "bob",   "carol", "dave", "erin",
                                         "frank", "grace", "heidi", "ivan", "judy"};
const std::vector<std::string>& modulesOf(int family) {
    static const std::vector<std::string> windows = {"kernel32.dll", "ntdll.dll", "ws2_32.dll",
                                                     "crypt32.dll", "user32.dll"};
    static const std::vector<std::string> linux = {"libc.so.6", "libssl.so.3", "libcurl.so.4",
                                                   "libz.so.1"};
    static const std::vector<std::string> mac = {"Foundation", "libSystem.B.dylib", "Security"};
    return family == Windows ? windows : family == Linux ? linux : mac;
}
const std::vector<std::string> kHosts = {"www.example.com",     "cdn.example.net",
                                         "mail.example.org",    "login.example.com",
                                         "updates.example.net", "api.example.org"};
const std::vector<std::string> kQueries = {"pack/it/processes", "pack/it/listening_ports",
                                           "pack/sec/users", "pack/it/os_version"};
const std::vector<std::string> kTags = {"finance", "lab", "engineering", "kiosk", "datacenter"};

}  // namespace

const std::vector<Kind>& allKinds() {
    // This order is the one parseKind searches and the one the tests iterate.
    static const std::vector<Kind> kinds = {Kind::Flow,     Kind::Endpoint,    Kind::Interface,
                                            Kind::Osquery,  Kind::ProcessInfo, Kind::Zarnet,
                                            Kind::Simple262};
    return kinds;
}

const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::Flow:
            return "flow";
        case Kind::Endpoint:
            return "endpoint";
        case Kind::Interface:
            return "interface";
        case Kind::Osquery:
            return "osquery";
        case Kind::ProcessInfo:
            return "processinfo";
        case Kind::Zarnet:
            return "zarnet";
        case Kind::Simple262:
            return "simple262";
    }
    return "?";
}

// Linear search by name; an unknown name gives std::nullopt.
std::optional<Kind> parseKind(const std::string& name) {
    for (const auto kind : allKinds()) {
        if (name == kindName(kind)) {
            return kind;
        }
    }
    return std::nullopt;
}

// Random draws happen in a fixed order: one hash per process for each family, then the endpoints
// in sequence, so one seed always gives the same pool. At least one endpoint is required because
// record() indexes endpoints[below(size)], and below(0) would still give index 0.
AgentSimulator::AgentSimulator(std::uint64_t seed, std::size_t endpointCount,
                               std::uint32_t observationDomain)
    : rng(seed), observationDomain(observationDomain), clock(kClockStart) {
    if (endpointCount == 0) {
        throw std::invalid_argument("an agent needs at least one endpoint");
    }
    for (int family : {Windows, Linux, MacOs}) {
        std::vector<std::vector<std::uint8_t>> hashes;
        for (std::size_t i = 0; i < processesOf(family).size(); ++i) {
            // Each process of each family gets one 32-byte hash for the simulator's whole life, so
            // the same process repeats the same hash across records.
            hashes.push_back(randomBytes(32));
        }
        processHashes.push_back(std::move(hashes));
    }
    for (std::size_t i = 0; i < endpointCount; ++i) {
        endpoints.push_back(makeEndpoint(i));
    }
}

const std::vector<Template>& AgentSimulator::templates() {
    // Built on first use and shared by every simulator, so templates never depend on the seed.
    static const std::vector<Template> all = buildTemplates();
    return all;
}

// Linear lookup that throws std::out_of_range for an id not in the list, as fillMessage or
// templateDataMessage would pass it.
const Template& AgentSimulator::templateById(std::uint16_t id) {
    for (const auto& t : templates()) {
        if (t.id == id) {
            return t;
        }
    }
    throw std::out_of_range("no simulator template " + std::to_string(id));
}

std::uint16_t AgentSimulator::templateId(Kind kind) {
    switch (kind) {
        case Kind::Flow:
            return 290;
        case Kind::Endpoint:
            return 288;
        case Kind::Interface:
            return 275;
        case Kind::Osquery:
            return 280;
        case Kind::ProcessInfo:
            return 285;
        case Kind::Zarnet:
            return 289;
        case Kind::Simple262:
            return 262;
    }
    // Reached only for a value outside the enum, which then maps to the smallest template.
    return 262;
}

// Worst-case size of one record: each fixed width plus each variable field at its maximum and its
// prefix. Template 262 gives 4 + 4 + 2 + 2 + 1 = 13 bytes.
std::size_t AgentSimulator::maxRecordBytes(std::uint16_t templateId) {
    std::size_t n = 0;
    for (const auto& f : templateById(templateId).fields) {
        if (f.length == kVariableLength) {
            const std::size_t max = maxVarLength(f.id);
            n += (max < 255 ? 1 : 3) + max;
        } else {
            n += f.length;
        }
    }
    return n;
}

std::size_t AgentSimulator::recordsPerMessage(Kind kind, bool withTemplates) const {
    return recordsPerMessage(templateId(kind), withTemplates);
}

// Counts how many worst-case records fit in kMaxMessageBytes after the message header, the data
// set header and, when asked, a template set holding this one template. The result is never below
// 1, so a template too large for one message still sends one record per message.
std::size_t AgentSimulator::recordsPerMessage(std::uint16_t templateId, bool withTemplates) const {
    std::size_t overhead = kHeaderBytes + kSetHeaderBytes;
    if (withTemplates) {
        overhead += kSetHeaderBytes + templateRecordBytes(templateById(templateId));
    }
    const std::size_t budget = kMaxMessageBytes > overhead ? kMaxMessageBytes - overhead : 0;
    const std::size_t n = budget / maxRecordBytes(templateId);
    return n == 0 ? 1 : n;
}

MessageBuilder AgentSimulator::newMessage() {
    return MessageBuilder(clock, sequenceNumber, observationDomain);
}

// No data records go out, so lastRecordCount() reads 0 afterwards.
std::vector<std::uint8_t> AgentSimulator::templateMessage() {
    lastRecords = 0;
    return newMessage().templateSet(templates()).finish();
}

// Packs templates greedily in list order. A new message starts when the next template would push
// past maxBytes, but never while the batch is empty, so one template larger than maxBytes still
// goes out alone.
std::vector<std::vector<std::uint8_t>> AgentSimulator::templateMessages(std::size_t maxBytes) {
    lastRecords = 0;
    std::vector<std::vector<std::uint8_t>> out;
    std::vector<Template> batch;
    std::size_t size = kHeaderBytes + kSetHeaderBytes;
    for (const auto& t : templates()) {
        const std::size_t bytes = templateRecordBytes(t);
        if (!batch.empty() && size + bytes > maxBytes) {
            out.push_back(newMessage().templateSet(batch).finish());
            batch.clear();
            size = kHeaderBytes + kSetHeaderBytes;
        }
        batch.push_back(t);
        size += bytes;
    }
    if (!batch.empty()) {
        out.push_back(newMessage().templateSet(batch).finish());
    }
    return out;
}

// Collects up to records records for one template, taking a record held in pending before
// generating a new one. Without fill the budget is ignored. In fill mode the first record is
// always taken; the first later record that would exceed the budget is parked in pending and ends
// the loop, so that record leads the next message for this template.
std::vector<RecordWriter> AgentSimulator::takeRecords(std::uint16_t templateId, std::size_t records,
                                                      bool fill, std::size_t budget) {
    std::vector<RecordWriter> out;
    std::size_t used = 0;
    while (out.size() < records) {
        RecordWriter next;
        auto held = pending.find(templateId);
        if (held != pending.end()) {
            next = std::move(held->second);
            pending.erase(held);
        } else {
            next = record(templateId);
        }
        // The !out.empty() test means even a record larger than the whole budget is sent, alone,
        // rather than parked forever.
        if (fill && !out.empty() && used + next.data().size() > budget) {
            pending.emplace(templateId, std::move(next));
            break;
        }
        used += next.data().size();
        out.push_back(std::move(next));
    }
    return out;
}

std::vector<std::uint8_t> AgentSimulator::dataMessage(Kind kind, std::size_t records) {
    return templateDataMessage(templateId(kind), records, false);
}

std::vector<std::uint8_t> AgentSimulator::message(bool withTemplates, Kind kind,
                                                  std::size_t records) {
    return templateDataMessage(templateId(kind), records, withTemplates);
}

std::vector<std::uint8_t> AgentSimulator::templateDataMessage(std::uint16_t templateId,
                                                              std::size_t records,
                                                              bool withTemplate) {
    // 0 records means fill: SIZE_MAX as the cap leaves the byte budget as the only stop.
    return records == 0 ? buildDataMessage(templateId, SIZE_MAX, true, withTemplate)
                        : buildDataMessage(templateId, records, false, withTemplate);
}

std::vector<std::uint8_t> AgentSimulator::fillMessage(std::uint16_t templateId,
                                                      std::size_t maxRecords, bool withTemplate) {
    // maxRecords 0 is raised to 1, so here 0 does not mean unlimited as it does in
    // templateDataMessage.
    return buildDataMessage(templateId, std::max<std::size_t>(maxRecords, 1), true, withTemplate);
}

std::vector<std::uint8_t> AgentSimulator::buildDataMessage(std::uint16_t templateId,
                                                           std::size_t records, bool fill,
                                                           bool withTemplate) {
    const Template& t = templateById(templateId);
    std::size_t overhead = kHeaderBytes + kSetHeaderBytes;
    if (withTemplate) {
        overhead += kSetHeaderBytes + templateRecordBytes(t);
    }
    // The budget counts only record bytes, because the headers and the optional template are
    // already in overhead.
    const std::size_t budget = kMaxMessageBytes > overhead ? kMaxMessageBytes - overhead : 0;
    const std::vector<RecordWriter> data = takeRecords(templateId, records, fill, budget);

    MessageBuilder builder = newMessage();
    if (withTemplate) {
        builder.templateSet({t});
    }
    builder.dataSet(templateId, data);
    // lastRecordCount() reads this to learn how many records a fill message took.
    lastRecords = data.size();
    // RFC 7011 section 3.1: the sequence number counts data records sent before this message.
    sequenceNumber += static_cast<std::uint32_t>(data.size());
    return builder.finish();
}

// Sends one record of each kind, each in its own data set. The first kind tried is always
// included. A later kind whose set, plus its template when withTemplates is set, would push the
// size over kMaxMessageBytes is skipped and its record parked in pending, while smaller kinds
// after it may still fit. maxRecords caps the number of sets.
std::vector<std::uint8_t> AgentSimulator::mixedMessage(bool withTemplates, std::size_t maxRecords) {
    // The small records go first so that the message holds as many kinds as possible.
    static const std::vector<Kind> order = {Kind::Simple262, Kind::Zarnet,  Kind::Endpoint,
                                            Kind::Interface, Kind::Osquery, Kind::ProcessInfo,
                                            Kind::Flow};
    std::vector<Template> included;
    std::vector<std::vector<RecordWriter>> sets;
    // When templates are sent they share one template set, whose 4-byte header is counted once
    // here.
    std::size_t size = kHeaderBytes + (withTemplates ? kSetHeaderBytes : 0);
    for (const auto kind : order) {
        // The !sets.empty() test keeps at least one set, so maxRecords 0 behaves like 1.
        if (!sets.empty() && sets.size() >= maxRecords) {
            break;
        }
        const std::uint16_t id = templateId(kind);
        // A single record without fill ignores the budget and takes a pending record for this kind
        // first.
        std::vector<RecordWriter> one = takeRecords(id, 1, false, 0);
        const std::size_t cost = kSetHeaderBytes + one.front().data().size() +
                                 (withTemplates ? templateRecordBytes(templateById(id)) : 0);
        if (!sets.empty() && size + cost > kMaxMessageBytes) {
            // takeRecords has just removed any pending record for this id, so emplace always
            // stores this one to lead the next message for this kind.
            pending.emplace(id, std::move(one.front()));
            continue;
        }
        size += cost;
        included.push_back(templateById(id));
        sets.push_back(std::move(one));
    }

    MessageBuilder builder = newMessage();
    if (withTemplates) {
        builder.templateSet(included);
    }
    for (std::size_t i = 0; i < sets.size(); ++i) {
        builder.dataSet(included[i].id, sets[i]);
    }
    // Each set holds exactly one record, so records and sets agree.
    lastRecords = sets.size();
    sequenceNumber += static_cast<std::uint32_t>(sets.size());
    return builder.finish();
}

// Each record advances recordsBuilt and recomputes the clock from it: the 128th record sets the
// clock to kClockStart + 2. Draws follow a fixed order (endpoint, interface, start offset,
// duration, process, parent, then each field in template order), which keeps streams reproducible.
RecordWriter AgentSimulator::record(std::uint16_t templateId) {
    const Template& t = templateById(templateId);
    ++recordsBuilt;
    // The simulated clock moves one second per 64 records.
    clock = kClockStart + static_cast<std::uint32_t>(recordsBuilt / 64);

    RecordContext ctx;
    ctx.endpoint = &endpoints[below(endpoints.size())];
    ctx.interface = &ctx.endpoint->interfaces[below(ctx.endpoint->interfaces.size())];
    // The start lies 0 to 299 seconds before the clock, and the end 0 to 119 seconds after the
    // start.
    ctx.startSeconds = clock - static_cast<std::uint32_t>(below(300));
    ctx.endSeconds = ctx.startSeconds + static_cast<std::uint32_t>(below(120));
    const auto& processes = processesOf(familyOf(ctx.endpoint->osName));
    // Process and parent are drawn independently and may be the same entry.
    ctx.process = below(processes.size());
    ctx.parent = below(processes.size());

    RecordWriter out;
    for (const auto& f : t.fields) {
        writeField(out, f, ctx);
    }
    return out;
}

std::uint64_t AgentSimulator::next() {
    // Every random value goes through this single call, which is what ties the output to the seed.
    return rng();
}

std::size_t AgentSimulator::below(std::size_t n) {
    // For n = 0 it returns 0 without drawing, so the generator state does not move.
    return n == 0 ? 0 : next() % n;
}

// True for 0 to percent - 1 out of 0 to 99: chance(70) holds for 70 of the 100 values.
bool AgentSimulator::chance(unsigned percent) {
    return below(100) < percent;
}

const std::string& AgentSimulator::pick(const std::vector<std::string>& list) {
    // list must not be empty, since below(0) gives 0 and list[0] would not exist.
    return list[below(list.size())];
}

// Each 64-bit draw fills up to 8 bytes, lowest byte first. For n = 6 one draw is used and only its
// 6 low bytes are kept.
std::vector<std::uint8_t> AgentSimulator::randomBytes(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; i += 8) {
        std::uint64_t v = next();
        for (std::size_t j = i; j < n && j < i + 8; ++j, v >>= 8) {
            out[j] = static_cast<std::uint8_t>(v);
        }
    }
    return out;
}

std::string AgentSimulator::guidText() {
    static const char* hex = "0123456789abcdef";
    const auto b = randomBytes(16);
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping of 32 hex digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out.push_back('-');
        }
        out.push_back(hex[b[i] >> 4]);
        out.push_back(hex[b[i] & 15]);
    }
    return out;
}

std::string AgentSimulator::account(const RecordContext& ctx) {
    const auto r = below(10);
    if (r == 0) {
        return "-";
    }
    if (r == 1) {
        return familyOf(ctx.endpoint->osName) == Windows ? "NT AUTHORITY\\SYSTEM" : "root";
    }
    const std::string& user = ctx.endpoint->users[below(ctx.endpoint->users.size())];
    // Most accounts are domain accounts written DOMAIN\user; a few are local names.
    return r == 2 ? user : ctx.endpoint->domain + "\\" + user;
}

std::string AgentSimulator::processPath(std::size_t process, const Endpoint& endpoint) {
    const int family = familyOf(endpoint.osName);
    const Process& p = processesOf(family)[process];
    // The separator follows the endpoint's family, so Windows paths use backslashes.
    return std::string(p.dir) + (family == Windows ? "\\" : "/") + p.name;
}

std::string AgentSimulator::publicIpv4() {
    // The first octet is 1 to 223, the middle ones 0 to 255, the last 1 to 254; no other ranges
    // are excluded.
    return std::to_string(1 + below(223)) + "." + std::to_string(below(256)) + "." +
           std::to_string(below(256)) + "." + std::to_string(1 + below(254));
}

// The documentation prefix 2001:db8 plus six random groups, always eight groups with no ::
// shortening. Leading zeros are dropped but each group keeps at least one digit: 0x00a3 gives a3
// and 0 gives 0.
std::string AgentSimulator::publicIpv6() {
    static const char* hex = "0123456789abcdef";
    std::string out = "2001:db8";
    for (int i = 0; i < 6; ++i) {
        out += ':';
        const auto v = below(0x10000);
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const auto digit = (v >> shift) & 15;
            if (digit != 0 || started || shift == 0) {
                out.push_back(hex[digit]);
                started = true;
            }
        }
    }
    return out;
}

// Builds a JSON line shaped like a scheduled query result, whose columns depend on the query
// drawn. Process names, paths, arguments, accounts and the OS name go through jsonEscape; the
// other values are digits or fixed text.
std::string AgentSimulator::osqueryJson(const RecordContext& ctx) {
    const Endpoint& e = *ctx.endpoint;
    const std::string& query = pick(kQueries);
    std::string columns;
    if (query == "pack/it/processes") {
        const auto& p = processesOf(familyOf(e.osName))[ctx.process];
        columns = "\"pid\":\"" + std::to_string(100 + below(60000)) + "\",\"name\":\"" +
                  jsonEscape(p.name) + "\",\"path\":\"" + jsonEscape(processPath(ctx.process, e)) +
                  "\",\"cmdline\":\"" + jsonEscape(p.args) + "\"";
    } else if (query == "pack/it/listening_ports") {
        columns = "\"port\":\"" + std::to_string(1 + below(65535)) + "\",\"protocol\":\"6\"";
    } else if (query == "pack/sec/users") {
        columns = "\"username\":\"" + jsonEscape(e.domain + "\\" + pick(e.users)) + "\"";
    } else {
        columns = "\"name\":\"" + jsonEscape(e.osName) + "\",\"version\":\"" + e.osVersion + "\"";
    }

    // calendarTime and unixTime both come from the record's start time, not the real clock, so the
    // text stays reproducible. gmtime_r is the POSIX form that needs no shared buffer.
    const std::time_t when = ctx.startSeconds;
    std::tm tm{};
    gmtime_r(&when, &tm);
    char calendar[40];
    std::strftime(calendar, sizeof calendar, "%a %b %d %H:%M:%S %Y UTC", &tm);

    return "{\"name\":\"" + query + "\",\"hostIdentifier\":\"" + e.hostName +
           "\",\"calendarTime\":\"" + calendar +
           "\",\"unixTime\":" + std::to_string(ctx.startSeconds) +
           ",\"epoch\":0,\"counter\":" + std::to_string(below(1000)) +
           ",\"numerics\":false,\"columns\":{" + columns + "},\"action\":\"" +
           (chance(80) ? "added" : "removed") + "\"}";
}

// One draw picks the OS index, which selects name, version and edition together so they stay
// consistent. Manufacturer and system type are drawn separately.
AgentSimulator::Endpoint AgentSimulator::makeEndpoint(std::size_t number) {
    static const std::vector<std::string> osNames = {
        "Windows 10 Enterprise",          "Windows 11 Pro",
        "Windows Server 2022 Standard",   "Ubuntu 22.04.3 LTS",
        "Debian GNU/Linux 12 (bookworm)", "macOS Sonoma"};
    static const std::vector<std::string> osVersions = {"10.0.19045", "10.0.22631", "10.0.20348",
                                                        "22.04",      "12.4",       "14.2.1"};
    static const std::vector<std::string> editions = {
        "Enterprise", "Professional", "ServerStandard", "Desktop", "Server", "Client"};
    static const std::vector<std::string> manufacturers = {
        "Dell Inc.", "LENOVO", "HP", "Apple Inc.", "QEMU", "Microsoft Corporation"};
    static const std::vector<std::string> systemTypes = {"x64-based PC", "ARM64-based PC", "x86_64",
                                                         "arm64"};

    Endpoint e;
    e.udid = randomBytes(16);
    // The second octet is the endpoint number modulo 250, so the first 250 endpoints differ in it.
    e.ipv4 = "10." + std::to_string(number % 250) + "." + std::to_string(below(256)) + "." +
             std::to_string(1 + below(254));
    const auto os = below(osNames.size());
    e.osName = osNames[os];
    e.osVersion = osVersions[os];
    e.osEdition = editions[os];
    e.manufacturer = pick(manufacturers);
    e.systemType = pick(systemTypes);
    const int family = familyOf(e.osName);
    const std::string prefix = family == Windows ? "WS-" : family == Linux ? "lnx-" : "mac-";
    e.hostName = prefix + std::to_string(1000 + below(9000));
    e.domain = pick(kDomains);
    // Up to three distinct users sign in on an endpoint.
    const std::size_t firstUser = below(kUsers.size());
    // Consecutive entries of kUsers, wrapping at the end: a first index of 9 with n = 3 gives
    // judy, alice, bob.
    for (std::size_t i = 0, n = 1 + below(3); i < n; ++i) {
        e.users.push_back(kUsers[(firstUser + i) % kUsers.size()]);
    }
    e.agentVersion = "3." + std::to_string(below(10)) + "." + std::to_string(below(10)) + "." +
                     std::to_string(100 + below(900));
    e.serial = "5." + std::to_string(below(20)) + "." + std::to_string(below(100));
    e.ampGuid = guidText();
    e.tag = pick(kTags);

    static const char* hex = "0123456789abcdef";
    // Always four hex digits, zero-padded, unlike the groups publicIpv6 writes.
    auto groupText = [&](std::uint64_t v) {
        std::string g;
        for (int shift = 12; shift >= 0; shift -= 4) {
            g.push_back(hex[(v >> shift) & 15]);
        }
        return g;
    };
    // Putting the endpoint number in the second group ties the fd00 address to the endpoint index.
    e.ipv6 = "fd00:" + groupText(number & 0xffff) + "::" + groupText(below(0x10000)) + ":" +
             groupText(below(0x10000));

    // One to three interfaces. Index 1 is always the wireless one, so only endpoints with at least
    // two interfaces have one.
    for (std::size_t i = 0, n = 1 + below(3); i < n; ++i) {
        Interface itf;
        itf.index = static_cast<std::uint32_t>(i + 1);
        const bool wireless = i == 1;
        itf.type = wireless ? 71 : 6;  // IANA ifType: ethernetCsmacd, ieee80211
        itf.name = family == Windows ? (wireless ? "Wi-Fi" : "Ethernet " + std::to_string(i + 1))
                                     : (wireless ? "wlan0" : "eth" + std::to_string(i));
        const auto mac = randomBytes(6);
        for (std::size_t j = 0; j < mac.size(); ++j) {
            if (j != 0) {
                itf.mac.push_back(':');
            }
            itf.mac.push_back(hex[mac[j] >> 4]);
            itf.mac.push_back(hex[mac[j] & 15]);
        }
        // The first interface carries the endpoint's own IPv4 address; the others get random
        // 192.168 addresses.
        const std::string address =
            i == 0 ? e.ipv4
                   : "192.168." + std::to_string(below(256)) + "." + std::to_string(1 + below(254));
        itf.attributes = {
            std::string("State=") + (chance(85) ? "up" : "down"),
            "MTU=" + std::string(wireless     ? "1500"
                                 : chance(80) ? "1500"
                                              : "9000"),
            "ipv4.addr=" + address,
            "ipv4.mask=255.255.255.0",
        };
        // Only the first interface gets the IPv6 attribute, giving it five attributes, the most
        // maxVarLength(12359) counts for.
        if (i == 0) {
            itf.attributes.push_back("ipv6.addr=" + e.ipv6);
        }
        e.interfaces.push_back(std::move(itf));
    }
    return e;
}

// Writes one field from ctx. Text goes through text(), which clips it to maxVarLength(f.id), so a
// record never exceeds maxRecordBytes. 12380 stores ctx.queryParts and 12381 reads it, so 12380
// must come first, as it does in template 280.
void AgentSimulator::writeField(RecordWriter& out, const FieldSpec& f, RecordContext& ctx) {
    const Endpoint& e = *ctx.endpoint;
    const int family = familyOf(e.osName);
    const auto& processes = processesOf(family);
    const std::size_t max = maxVarLength(f.id);
    auto text = [&](const std::string& s) { out.varBytes(clip(s, max)); };
    // Returns a reference into processHashes, indexed by the endpoint's family and the process
    // index.
    auto hash = [&](std::size_t process) -> const std::vector<std::uint8_t>& {
        return processHashes[family][process];
    };
    auto list = [&](std::uint16_t memberId, std::uint16_t memberLength,
                    const std::vector<std::string>& members, std::uint8_t semantic) {
        out.basicList(memberId, memberLength, members, semantic, kVrzFlowEnterprise);
    };

    switch (f.id) {
        case 4:
            // 6 with 70% chance; otherwise a second draw gives 17 with 90% chance, and 1 for the
            // rest.
            out.u8(chance(70) ? 6 : chance(90) ? 17 : 1);
            break;
        case 7:
            // 49152 + 0..16383 keeps the source port in 49152..65535.
            out.u16(static_cast<std::uint16_t>(49152 + below(16384)));
            break;
        case 11: {
            // 443 is listed three times, so it is drawn three times as often as the other ports.
            static const std::uint16_t ports[] = {443, 443, 443, 80, 53, 22, 3389, 445, 8080, 123};
            out.u16(ports[below(10)]);
            break;
        }
        case 8:
            out.ipv4(e.ipv4);
            break;
        case 12:
            out.ipv4(publicIpv4());
            break;
        case 27:
            out.ipv6(e.ipv6);
            break;
        case 28:
            out.ipv6(publicIpv6());
            break;
        case 61:
            out.u8(static_cast<std::uint8_t>(below(2)));
            break;
        case 150:
            out.u32(ctx.startSeconds);
            break;
        case 151:
            out.u32(ctx.endSeconds);
            break;
        case 323:
            // The clock in milliseconds plus up to 999 ms of jitter.
            out.i64(static_cast<std::int64_t>(clock) * 1000 +
                    static_cast<std::int64_t>(below(1000)));
            break;
        case 350:
            text(e.serial);
            break;
        case 459: {
            static const std::vector<std::string> methods = {"GET", "GET",  "POST",
                                                             "PUT", "HEAD", "CONNECT"};
            text(pick(methods));
            break;
        }
        case 460:
            text(pick(kHosts));
            break;
        case 461:
            text("/api/v" + std::to_string(1 + below(3)) +
                 "/items?id=" + std::to_string(below(100000)));
            break;
        case 12332:
            out.bytes(e.udid);
            break;
        case 12333:
            text(account(ctx));
            break;
        case 12334:
            text(e.osName);
            break;
        case 12335:
            text(e.osVersion);
            break;
        case 12336:
            text(e.manufacturer);
            break;
        case 12337:
            text(e.systemType);
            break;
        case 12338:
        case 12339:
            text(account(ctx));
            break;
        case 12340:
            text(processes[ctx.process].name);
            break;
        case 12342:
            text(processes[ctx.parent].name);
            break;
        case 12341:
            out.varBytes(hash(ctx.process));
            break;
        case 12343:
            out.varBytes(hash(ctx.parent));
            break;
        case 12344: {
            const std::string& host = pick(kHosts);
            text(host.substr(host.find('.') + 1));
            break;
        }
        case 12345:
            text(pick(kHosts));
            break;
        case 12346:
        case 12347:
            // Zero in 5 of 100 cases, otherwise 0 to 16777215; the second draw happens only when
            // the first does not give zero.
            out.u64(chance(5) ? 0 : below(1u << 24));
            break;
        case 12351:
            text(e.osEdition);
            break;
        case 12352: {
            std::vector<std::string> names;
            // Zero to three names, and the same module may be drawn twice.
            for (std::size_t i = below(4); i > 0; --i) {
                names.push_back(clip(pick(modulesOf(family)), kModuleNameMax));
            }
            list(12340, kVariableLength, names, 3);
            break;
        }
        case 12353: {
            std::vector<std::string> hashes;
            // Zero to two 32-byte hashes, which match the list's fixed member length of 32 that
            // basicList enforces.
            for (std::size_t i = below(3); i > 0; --i) {
                const auto h = hash(below(processes.size()));
                hashes.emplace_back(h.begin(), h.end());
            }
            list(12341, 32, hashes, 3);
            break;
        }
        case 12355:
            out.u32(ctx.interface->index);
            break;
        case 12356:
            // The interface index plus 0, 10 or 20.
            out.u32(ctx.interface->index + 10 * static_cast<std::uint32_t>(below(3)));
            break;
        case 12357:
            out.u8(ctx.interface->type);
            break;
        case 12358:
            text(ctx.interface->name);
            break;
        case 12359: {
            std::vector<std::string> attributes;
            for (const auto& a : ctx.interface->attributes) {
                attributes.push_back(clip(a, kAttributeMax));
            }
            list(12358, kVariableLength, attributes, 3);
            break;
        }
        case 12360:
            text(ctx.interface->mac);
            break;
        case 12361:
        case 12362:
        case 12363:
            out.u16(static_cast<std::uint16_t>(below(4)));
            break;
        case 12364:
            text(e.agentVersion);
            break;
        case 12365:
        case 12366:
            out.u32(static_cast<std::uint32_t>(4 + below(65000)));
            break;
        case 12367:
            text(processPath(ctx.process, e));
            break;
        case 12368:
            text(processPath(ctx.parent, e));
            break;
        case 12369:
            // Some processes are started without arguments: an empty field.
            text(processes[ctx.process].args);
            break;
        case 12370:
            text(processes[ctx.parent].args);
            break;
        case 12371:
            out.i64(static_cast<std::int64_t>(ctx.startSeconds) * 1000 +
                    static_cast<std::int64_t>(below(1000)));
            break;
        case 12372:
            out.i64(static_cast<std::int64_t>(ctx.endSeconds) * 1000 +
                    static_cast<std::int64_t>(below(1000)));
            break;
        case 12373: {
            std::vector<std::string> users;
            // The first 0 to all of the endpoint's users, in stored order.
            for (std::size_t i = 0, n = below(e.users.size() + 1); i < n; ++i) {
                users.push_back(clip(e.domain + "\\" + e.users[i], kAccountMax));
            }
            list(12333, kVariableLength, users, 4);
            break;
        }
        case 12374:
        case 12375: {
            // Windows integrity levels; -1 when the agent could not read it.
            static const std::int16_t levels[] = {0, 4096, 8192, 8192, 12288, 16384, -1};
            out.i16(levels[below(7)]);
            break;
        }
        case 12376:
            out.u8(static_cast<std::uint8_t>(below(4)));
            break;
        case 12377:
            text(e.ampGuid);
            break;
        case 12378:
            out.u64(next());
            break;
        case 12379:
            text(osqueryJson(ctx));
            break;
        case 12380:
            // Stores a part count of 1 to 3 for field 12381, then writes a part number from 1 to
            // that count.
            ctx.queryParts = static_cast<std::uint8_t>(1 + below(3));
            out.u8(static_cast<std::uint8_t>(1 + below(ctx.queryParts)));
            break;
        case 12381:
            out.u8(ctx.queryParts);
            break;
        case 12382:
            text("5." + std::to_string(below(12)) + "." + std::to_string(below(5)));
            break;
        case 12383:
        case 12384:
        case 12385:
        case 12388:
            out.varBytes(randomBytes(16));
            break;
        case 12386:
            // Whole seconds, up to one day before the start, written in milliseconds.
            out.i64(static_cast<std::int64_t>(ctx.startSeconds - below(86400)) * 1000);
            break;
        case 12387:
            text(e.tag);
            break;
        case 12389:
            // below(320 - 7) gives 0 to 312, so the length is 8 to 320 bytes, reaching exactly
            // maxVarLength(12389).
            out.varBytes(randomBytes(8 + below(maxVarLength(12389) - 7)));
            break;
        default:
            // Not an element the agent knows: zeros, or an empty variable-length field.
            if (f.length == kVariableLength) {
                out.varBytes(std::string());
            } else {
                out.bytes(std::vector<std::uint8_t>(f.length, 0));
            }
            break;
    }
}

}  // namespace agentsim
