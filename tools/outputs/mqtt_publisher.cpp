// mqtt_publisher.cpp - libmosquitto client with its own bounded queue and
// reconnect loop.
#include "mqtt_publisher.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <utility>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mosquitto.h>
#include <nlohmann/json.hpp>

#include "messages.h"

namespace pelmora_tool {
namespace {

using clock = std::chrono::steady_clock;

// Messages handed to libmosquitto at a time; the rest wait in our queue,
// where the bound and the drop-oldest rule apply.
constexpr int kWindow = 32;
// In seconds. libmosquitto pings the broker when nothing else was sent for this long, so that both
// ends notice a dead link.
constexpr int kKeepalive = 30;
// Seconds between attempts to connect. network_loop() doubles the wait after a failure: 0.5, 1, 2,
// 4, 8, 16, then 30, as 32 is cut to the bound. A connection that had been up starts it again at
// 0.5.
constexpr double kFirstRetry = 0.5, kLastRetry = 30.0;
// A connection that has not been acknowledged in this time is given up.
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr std::size_t kMqttStringMax = 65535;
// A connection the broker closes this soon after accepting it counts
// towards a takeover (the other client retries within 0.5 s).
constexpr auto kTakeoverWindow = std::chrono::seconds(30);

// Decodes %XX escapes; false on a bad one.
bool percent_decode(std::string_view text, std::string& out) {
    // The value of a hex digit in either case, or -1, which the caller tests before it computes
    // with it.
    const auto hex = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must be there: "%4" at the end of the text fails, as i + 2 reaches its size.
        // "%2F" gives 2 * 16 + 15 = 47, the '/'.
        if (i + 2 >= text.size() || hex(text[i + 1]) < 0 || hex(text[i + 2]) < 0)
            return false;
        out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
        i += 2;
    }
    return true;
}

// Follows the UTF-8 rules strictly, since MQTT strings must be well formed. An empty string is
// valid here; callers that need a name test for that themselves.
bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte's high bits give the number of bytes that follow. -1 marks a byte that
        // cannot begin a character: a stray continuation byte, or 0xf8 and above.
        int extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xe ? 2 : (c >> 3) == 0x1e ? 3 : -1;
        // The sign is tested before the cast to size_t, where -1 would become a huge number. The
        // second half catches a character cut off by the end of the string.
        if (extra < 0 || i + static_cast<std::size_t>(extra) >= s.size())
            return false;
        // The shifted mask keeps the lead byte's payload bits: 0x1f, 0x0f or 0x07 for one, two or
        // three further bytes. E2 82 AC starts with 0x2, becomes 0x82 with the second byte and
        // 0x20AC with the third.
        unsigned cp = extra == 0 ? c : c & (0x3fu >> extra);
        for (int k = 1; k <= extra; ++k) {
            const auto d = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
            if ((d & 0xc0) != 0x80)
                return false;
            cp = (cp << 6) | (d & 0x3f);
        }
        // Overlong forms, surrogates and code points past U+10FFFF.
        if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
            (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff)
            return false;
        i += static_cast<std::size_t>(extra) + 1;
    }
    return true;
}

// Spelled out for ASCII rather than taken from isalnum(), whose answer depends on the locale and
// which needs care with negative char values.
bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Letters, digits, '-' and '_' of `text`, every other run of characters one '_'.
std::string reduce_name(std::string_view text) {
    // A run at the beginning leaves nothing, because `out` is still empty then, and a '_' already
    // there takes in the run that follows it: " a_ b//c" becomes "a_b_c".
    std::string out;
    for (const char c : text) {
        if (name_char(c))
            out += c;
        else if (!out.empty() && out.back() != '_')
            out += '_';
    }
    // Takes off the '_' left by a run at the end, and also underscores that were in the text
    // itself. The result can be empty, so callers have a fallback name.
    while (!out.empty() && out.back() == '_')
        out.pop_back();
    return out;
}

// libmosquitto calls plain C functions. `self` is the publisher that start() gave to
// mosquitto_new(), and these four only pass the call on to its member functions.
extern "C" void mqtt_on_connect(mosquitto*, void* self, int rc) { static_cast<MqttPublisher*>(self)->on_connect(rc); }
extern "C" void mqtt_on_disconnect(mosquitto*, void* self, int rc) {
    static_cast<MqttPublisher*>(self)->on_disconnect(rc);
}
extern "C" void mqtt_on_publish(mosquitto*, void* self, int mid) {
    static_cast<MqttPublisher*>(self)->on_publish(mid);
}
extern "C" void mqtt_on_log(mosquitto*, void* self, int level, const char* text) {
    static_cast<MqttPublisher*>(self)->on_log(level, text);
}

// Tries the file by opening it, which tests what counts: that this user can read it now. An empty
// path means the option was not given and is no problem.
std::string readable_problem(const char* option, const std::string& path) {
    if (path.empty())
        return "";
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return std::string(option) + " " + path + ": " + std::strerror(errno);
    std::fclose(f);
    return "";
}

std::string host_name() {
    // Zeroed and filled to one byte less than its size, so the name ends in a NUL even where
    // gethostname() cuts a long one without writing it.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return "host";
    const std::string reduced = reduce_name(name);
    return reduced.empty() ? "host" : reduced;
}

// FNV-1a: stable across builds and machines, unlike std::hash.
std::uint32_t fnv1a(std::string_view text) {
    // The arithmetic wraps modulo 2^32, as the hash requires. The cast to unsigned char matters: a
    // byte from 0x80 up would be sign-extended where char is signed, and the hash would differ
    // between machines.
    std::uint32_t h = 2166136261u;
    for (const char c : text)
        h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return h;
}

} // namespace

// The id has the form pelmora-track/PREFIX/CAMERA/HOST-HASH. It must come out the same on every
// start of the same run, because start() asks for a persistent session, which the broker keeps
// under this id. It must differ between runs that are up together, as a broker allows one
// connection per id.
std::string mqtt_client_id(std::string_view prefix, std::string_view camera, std::string_view host,
                           const std::string& input) {
    // What tells one input from another with the same stem: a file's absolute
    // path, a URL without its user and query (they may hold secrets).
    std::string identity;
    if (const std::size_t scheme = input.find("://"); scheme != std::string::npos) {
        std::string_view rest = std::string_view(input).substr(scheme + 3);
        // The query goes first, so that an '@' or '/' inside it cannot be mistaken for part of the
        // address.
        rest = rest.substr(0, rest.find_first_of("?#"));
        // An '@' ends the user part only before the first '/'. From user@cam/a@b the part up to
        // '/' is user@cam, so cam/a@b remains and the '@' in the path is kept.
        const std::size_t at = rest.substr(0, rest.find('/')).rfind('@');
        identity = input.substr(0, scheme + 3) +
                   std::string(at == std::string_view::npos ? rest : rest.substr(at + 1));
    } else if (input == "-" || input == "demo") {
        identity = input;
    } else {
        // Works on the text of the path: the file need not exist and symbolic links are not
        // followed. "clip.avi" and "./clip.avi" get the same identity, while the same relative
        // name in two folders gets two. If the current folder cannot be found, the path is used as
        // given.
        std::error_code ec;
        const std::filesystem::path absolute = std::filesystem::absolute(input, ec);
        identity = ec ? input : absolute.lexically_normal().string();
    }
    // Eight hex digits and the NUL.
    char hash[9];
    std::snprintf(hash, sizeof hash, "%08x", static_cast<unsigned>(fnv1a(identity)));
    std::string id = "pelmora-track/";
    id.append(prefix).append("/").append(camera).append("/").append(host).append("-").append(hash);
    return id;
}

// Returns an empty string when the URL is good, otherwise the message for the user. `out` is reset
// at once and filled on the way, so after a failure it may hold part of the URL and is not to be
// used.
std::string parse_mqtt_url(const std::string& url, MqttUrl& out, bool from_config) {
    const std::string form = "expected mqtt://[USER@]HOST[:PORT][/PREFIX] or mqtts://...";
    out = MqttUrl{};
    std::string_view rest(url);
    if (rest.starts_with("mqtt://")) {
        rest.remove_prefix(7);
    } else if (rest.starts_with("mqtts://")) {
        rest.remove_prefix(8);
        out.tls = true;
        out.port = 8883;
    } else {
        return "--mqtt " + url + ": " + form;
    }
    if (rest.find('?') != std::string_view::npos) // not shown: it may hold a password
        return "--mqtt " + url.substr(0, url.find('?')) + "?...: a query has no meaning here (" + form + ")";
    // Without a slash this is npos, and substr(0, npos) takes the whole rest as the authority.
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    // A '#' in the path needs no test here: it ends up in the prefix, where topic_name_problem()
    // refuses it as a wildcard.
    if (authority.find('#') != std::string_view::npos)
        return "--mqtt " + url + ": " + form;
    const std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    // The last '@' divides, so an unescaped one in the user name stays part of that name.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view user = authority.substr(0, at);
        // Tested before the escapes are decoded, so a user name that really contains a colon can
        // be written with %3A. The message leaves the URL out, as it would repeat the password.
        if (user.find(':') != std::string_view::npos)
            return from_config ? "--config: mqtt: the URL holds a password, which is not taken from a URL; give it "
                                 "as mqtt-password-file = FILE (the password the first line of FILE) or in the "
                                 "environment variable PELMORA_MQTT_PASSWORD"
                               : "--mqtt: a password in the URL is shown to every user by ps; give it in the "
                                 "environment variable PELMORA_MQTT_PASSWORD or in a file named by "
                                 "--mqtt-password-file";
        // The NUL test is needed because %00 decodes to one, and the name later goes to
        // libmosquitto as a C string, which would end there.
        if (user.empty() || !percent_decode(user, out.user) || !valid_utf8(out.user) ||
            out.user.find('\0') != std::string::npos)
            return "--mqtt " + url + ": the user name is empty or not valid UTF-8";
        authority.remove_prefix(at + 1);
    }
    std::string_view port;
    // An IPv6 address stands in brackets, as its own colons would hide the one before the port.
    // "[::1]:1884" gives the host "::1" and the port "1884"; broker() puts the brackets back for
    // messages.
    if (authority.starts_with("[")) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return "--mqtt " + url + ": " + form;
        out.host = std::string(authority.substr(1, close - 1));
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty() && !after.starts_with(":"))
            return "--mqtt " + url + ": " + form;
        if (!after.empty())
            port = after.substr(1);
        else
            port = {};
        if (after == ":")
            return "--mqtt " + url + ": the port is empty";
    } else {
        // The first colon divides here, so an IPv6 address without brackets is refused: "::1"
        // leaves the host empty, and "fe80::1" leaves ":1" as the port, which is no number.
        const std::size_t colon = authority.find(':');
        out.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            if (port.empty())
                return "--mqtt " + url + ": the port is empty";
        }
    }
    if (out.host.empty())
        return "--mqtt " + url + ": no host (" + form + ")";
    // An empty port at this point means that none was given, as a bare colon has been refused
    // above.
    if (!port.empty()) {
        int value = 0;
        for (const char c : port) {
            // Testing the value before the next digit is added keeps it at 655359 or less, so a
            // long row of digits cannot overflow the int. 65536 passes the loop and is caught by
            // the range test after it.
            if (c < '0' || c > '9' || value > 65535)
                return "--mqtt " + url + ": the port must be a number from 1 to 65535";
            value = value * 10 + (c - '0');
        }
        if (value < 1 || value > 65535)
            return "--mqtt " + url + ": the port must be a number from 1 to 65535";
        out.port = value;
    }
    std::string_view prefix = path;
    // Slashes at the end add no level: "site/hall//" means "site/hall". If nothing is left, the
    // default prefix of MqttUrl stays.
    while (prefix.ends_with("/"))
        prefix.remove_suffix(1);
    if (!prefix.empty()) {
        // Decoded before the check, so that the rules apply to the topic as it will be sent.
        // "a%2Fb" therefore gives two levels, and "%23" is refused like a plain '#'.
        if (!percent_decode(prefix, out.prefix))
            return "--mqtt " + url + ": a bad %-escape in the prefix";
        if (const std::string problem = topic_name_problem("the prefix", out.prefix, true); !problem.empty())
            return "--mqtt " + url + ": " + problem;
    }
    return "";
}

// Returns an empty string when `name` can be part of a topic, otherwise a message that begins with
// `what`. `levels` is true for the prefix, which may span several levels, and false for the
// camera, which is exactly one.
std::string topic_name_problem(std::string_view what, std::string_view name, bool levels) {
    const std::string w(what);
    if (name.empty())
        return w + " is empty";
    if (name.find('\0') != std::string_view::npos)
        return w + " holds a NUL character";
    if (!valid_utf8(name))
        return w + " is not valid UTF-8";
    if (name.find_first_of("+#") != std::string_view::npos)
        return w + " holds an MQTT wildcard (+ or #)";
    if (!levels && name.find('/') != std::string_view::npos)
        return w + " holds a '/' (it is one level of the topics)";
    // A name that begins with '/' or holds "//" would make a level with no name, which subscribers
    // would have to match exactly.
    if (levels && (name.starts_with("/") || name.find("//") != std::string_view::npos))
        return w + " has an empty topic level";
    // The broker keeps topics under $ for itself and drops what clients publish there.
    if (levels && name.starts_with("$"))
        return w + " begins with '$' (topics under $ are the broker's own: it drops what clients publish there)";
    // The cast keeps the bytes of non-ASCII characters out of this test: as signed chars they are
    // negative and would count as below 0x20.
    for (const char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return w + " holds a control character";
    return "";
}

// Gives a name that needs no check by topic_name_problem(): reduce_name() leaves only letters,
// digits, '-' and '_', and an empty result is replaced by "camera".
std::string camera_from_input(const std::string& input) {
    if (input == "-")
        return "stdin";
    // For a URL the name comes from the host and the path. user@cam1:554/live/0?x loses the query,
    // the user and the port, and "cam1/live/0" becomes "cam1_live_0".
    if (const std::size_t scheme = input.find("://"); scheme != std::string::npos) {
        std::string_view rest = std::string_view(input).substr(scheme + 3);
        rest = rest.substr(0, rest.find_first_of("?#"));
        const std::size_t slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        // This path keeps its leading slash, which becomes the '_' between host and path.
        const std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
        if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
            authority.remove_prefix(at + 1);
        // The host without its port (an IPv6 address keeps its colons).
        if (authority.starts_with("["))
            authority = authority.substr(0, authority.find(']') + 1);
        else
            authority = authority.substr(0, authority.find(':'));
        const std::string name = reduce_name(std::string(authority) + std::string(path));
        return name.empty() ? "camera" : name;
    }
    std::filesystem::path p(input);
    // A path that ends in a slash has no file name, so "frames/" is first brought back to
    // "frames". The comparison with the parent ends the loop at the root, which is its own parent.
    while (!p.empty() && !p.has_filename() && p.has_parent_path() && p != p.parent_path())
        p = p.parent_path();
    std::string stem = p.stem().string();
    // A mask pattern names its frames: the folder names the camera.
    if (stem.find('%') != std::string::npos)
        stem = p.parent_path().filename().string();
    // A pattern such as "lobby/%05d.png" arrives here as "lobby". Without a folder before it the
    // stem is empty, and the name falls back to "camera".
    const std::string name = reduce_name(stem);
    return name.empty() ? "camera" : name;
}

// Checks the options in full before anything is started. Returns kExitOk, kExitUsage for options
// that make no sense, or kExitFailed for a file that cannot be read, with the reason in `error`.
// Warnings do not stop the run.
int make_mqtt_settings(const MqttOptions& options, const std::string& input, const char* env_password,
                       MqttSettings& settings, std::string& error, std::vector<std::string>& warnings) {
    settings = MqttSettings{};
    // Only a name the user gave is checked, and it is refused rather than altered. One made from
    // the input is built from allowed characters.
    if (options.camera_given) {
        if (const std::string problem = topic_name_problem("--camera", options.camera, false); !problem.empty()) {
            error = problem;
            return kExitUsage;
        }
    }
    // Set before the test for a URL, so the caller gets the camera's name also when nothing is to
    // be published.
    settings.camera = options.camera_given ? options.camera : camera_from_input(input);
    if (options.url.empty())
        return kExitOk;
    if (const std::string problem = parse_mqtt_url(options.url, settings.url, options.url_from_config);
        !problem.empty()) {
        error = problem;
        return kExitUsage;
    }
    settings.client_id = mqtt_client_id(settings.url.prefix, settings.camera, host_name(), input);
    // MQTT carries a topic and the client id as strings of at most 65 535 bytes.
    const std::size_t topic = settings.url.prefix.size() + settings.camera.size() + sizeof "//available" - 1;
    // `topic` is the length of the longest topic, the one ending in "available": the prefix "site"
    // and the camera "cam" give 4 + 3 + 11 = 18, the length of "site/cam/available". The shorter
    // "events" and "stats" then fit as well.
    if (topic > kMqttStringMax || settings.client_id.size() > kMqttStringMax) {
        error = "--mqtt: the prefix and the camera name are too long: MQTT takes topics and client ids of at most " +
                std::to_string(kMqttStringMax) + " bytes, and " +
                (topic > kMqttStringMax ? "PREFIX/CAMERA/available has " + std::to_string(topic)
                                        : "the client id has " + std::to_string(settings.client_id.size()));
        return kExitUsage;
    }
    if (options.qos < 0 || options.qos > 2) {
        error = "--mqtt-qos must be 0, 1 or 2";
        return kExitUsage;
    }
    settings.qos = options.qos;
    // Written as a negated comparison so that NaN is refused too: each comparison with it is
    // false, and "queue_mb <= 0" would let it through to the conversion below.
    if (!(options.queue_mb > 0) || options.queue_mb > 1024 * 1024) {
        error = "--mqtt-queue must be more than 0 MB (and at most 1048576)";
        return kExitUsage;
    }
    // A megabyte is 2^20 bytes here, so 0.5 gives 524288. enqueue() counts topics and payloads
    // against this bound.
    settings.queue_bytes = static_cast<std::size_t>(options.queue_mb * (1 << 20));
    // Negated for NaN as above. Zero is allowed and means that finish() does not wait for the
    // queue to empty.
    if (!(options.flush_timeout >= 0) || options.flush_timeout > 86400) {
        error = "--mqtt-flush-timeout must be from 0 to 86400 seconds";
        return kExitUsage;
    }
    const bool tls = settings.url.tls;
    // These options are refused without TLS, not ignored, as a user who names a certificate
    // expects encryption. The pairs hold pointers into `options`, so no strings are copied.
    for (const auto& [option, value] :
         {std::pair{"--mqtt-cafile", &options.cafile}, std::pair{"--mqtt-cert", &options.certfile},
          std::pair{"--mqtt-key", &options.keyfile}})
        if (!tls && !value->empty()) {
            error = std::string(option) + " needs an mqtts:// URL (mqtt:// is not encrypted)";
            return kExitUsage;
        }
    if (!tls && options.insecure) {
        error = "--mqtt-insecure needs an mqtts:// URL";
        return kExitUsage;
    }
    // True when just one of the two is given. TLS needs both to present a client certificate.
    if (options.certfile.empty() != options.keyfile.empty()) {
        error = "--mqtt-cert and --mqtt-key go together: the client certificate and its key";
        return kExitUsage;
    }
    settings.cafile = options.cafile;
    settings.certfile = options.certfile;
    settings.keyfile = options.keyfile;
    settings.insecure = options.insecure;
    // The file takes precedence over the environment variable. Without a user name the file is an
    // error, as it was asked for explicitly, while the variable is passed over, since it may be
    // set for other runs.
    if (!options.password_file.empty()) {
        if (settings.url.user.empty()) {
            error = "--mqtt-password-file needs a user name in the URL: mqtt://USER@HOST...";
            return kExitUsage;
        }
        std::FILE* f = std::fopen(options.password_file.c_str(), "rb");
        if (f == nullptr) {
            error = "--mqtt-password-file " + options.password_file + ": " + std::strerror(errno);
            return kExitFailed;
        }
        char buffer[4096];
        std::string text;
        // Reads in binary pieces until fread() returns 0, so the file may be longer than the
        // buffer.
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
            text.append(buffer, n);
        std::fclose(f);
        // The first line: a file written by echo ends with a newline.
        text = text.substr(0, text.find_first_of("\r\n"));
        // Set even if the first line is empty: start() then sends an empty password, which is not
        // the same as sending none.
        settings.has_password = true;
        settings.password = std::move(text);
    } else if (env_password != nullptr && !settings.url.user.empty()) {
        settings.has_password = true;
        settings.password = env_password;
    }
    // start() hands the password over as a C string, so what follows a NUL would be lost without a
    // word and the broker would refuse the login.
    if (settings.has_password && settings.password.find('\0') != std::string::npos) {
        error = "the MQTT password holds a NUL character";
        return kExitUsage;
    }
    if (settings.has_password && !tls)
        warnings.push_back("--mqtt: the password goes to " + settings.url.host +
                           " unencrypted over mqtt://; mqtts:// encrypts it");
    if (options.insecure)
        warnings.push_back("--mqtt-insecure: the broker's certificate and host name are not checked; anyone on "
                           "the way can read and change what is sent");
    // The files are tried here so that a wrong path is reported with its option before the run
    // begins, instead of as a general TLS error from start(). Options that were not given have
    // empty paths and pass.
    for (const auto& [option, path] :
         {std::pair{"--mqtt-cafile", &settings.cafile}, std::pair{"--mqtt-cert", &settings.certfile},
          std::pair{"--mqtt-key", &settings.keyfile}})
        if (const std::string problem = readable_problem(option, *path); !problem.empty()) {
            error = problem;
            return kExitFailed;
        }
    return kExitOk;
}

// Ends the thread if finish() has not done so already. Waiting messages are given up.
MqttPublisher::~MqttPublisher() {
    if (thread_.joinable()) {
        {
            // The flag changes under the lock so that the wake-up cannot fall between the loop's
            // test of stop_ and its wait.
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        // The thread must be gone before mosq_ is destroyed, since it works on that object and its
        // callbacks come back into this one.
        thread_.join();
    }
    // Without a DISCONNECT the broker sends the Last Will: "offline".
    if (mosq_ != nullptr)
        mosquitto_destroy(mosq_);
}

// Reads settings_ without the lock: start() writes it before the thread exists, and it does not
// change after that.
std::string MqttPublisher::broker() const {
    const bool v6 = settings_.url.host.find(':') != std::string::npos;
    return (v6 ? "[" + settings_.url.host + "]" : settings_.url.host) + ":" + std::to_string(settings_.url.port);
}

void MqttPublisher::say(const std::string& line) {
    // Joined into one string first, because both threads write here and separate insertions could
    // mix their lines.
    std::cerr << ("pelmora-track: mqtt: " + line + "\n") << std::flush;
}

// Prepares the client and starts the thread, which makes the connection. A broker that is down is
// therefore no error here: messages queue up and the loop keeps trying. Returns 0 with the reason
// in `error`; the destructor then frees a client that was already made.
int MqttPublisher::start(const MqttSettings& settings, std::string& error) {
    // A function's static is initialised once, even with several threads, so the library is set up
    // one time per process however many publishers start.
    static const int initialised = mosquitto_lib_init();
    if (initialised != MOSQ_ERR_SUCCESS) {
        error = "mqtt: cannot initialise libmosquitto";
        return 0;
    }
    settings_ = settings;
    const std::string base = settings.url.prefix + "/" + settings.camera + "/";
    events_topic_ = base + "events";
    available_topic_ = base + "available";
    stats_topic_ = base + "stats";
    // The name as a quoted and escaped JSON string, made once because publish_events() needs it
    // for each message.
    camera_json_ = nlohmann::json(settings.camera).dump();

    // `false` asks for a persistent session instead of a clean one: unacknowledged QoS 1 and 2
    // messages survive a reconnect. `this` comes back as `self` in the callbacks.
    mosq_ = mosquitto_new(settings.client_id.c_str(), false, this);
    if (mosq_ == nullptr) {
        error = std::string("mqtt: cannot create the client: ") + std::strerror(errno);
        return 0;
    }
    // Tells the library that its loop runs in a thread of ours. This is needed because pump() and
    // finish() also publish from the caller's thread.
    mosquitto_threaded_set(mosq_, true);
    mosquitto_connect_callback_set(mosq_, mqtt_on_connect);
    mosquitto_disconnect_callback_set(mosq_, mqtt_on_disconnect);
    mosquitto_publish_callback_set(mosq_, mqtt_on_publish);
    mosquitto_log_callback_set(mosq_, mqtt_on_log);
    // No limit of libmosquitto's own: our window is the limit, and a
    // reconnect resends every message in flight at once, before new ones.
    mosquitto_max_inflight_messages_set(mosq_, 0);
    static const char offline[] = "offline";
    // The Will travels in the CONNECT packet, so it must be set before the first attempt. 7 is the
    // length of "offline"; QoS 1 and the retain flag let a subscriber that comes later still learn
    // the state.
    if (mosquitto_will_set(mosq_, available_topic_.c_str(), 7, offline, 1, true) != MOSQ_ERR_SUCCESS) {
        error = "mqtt: cannot set the Last Will on " + available_topic_;
        return 0;
    }
    const MqttUrl& url = settings.url;
    if ((!url.user.empty() || settings.has_password) &&
        mosquitto_username_pw_set(mosq_, url.user.empty() ? nullptr : url.user.c_str(),
                                  settings.has_password ? settings.password.c_str() : nullptr) != MOSQ_ERR_SUCCESS) {
        error = "mqtt: cannot set the user name";
        return 0;
    }
    if (url.tls) {
        // The system's CAs unless --mqtt-cafile names others.
        const char* cafile = settings.cafile.empty() ? nullptr : settings.cafile.c_str();
        // mosquitto_tls_set() wants a CA file or a CA directory, so the directory is given exactly
        // when there is no file.
        const char* capath = cafile == nullptr ? "/etc/ssl/certs" : nullptr;
        mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, cafile == nullptr);
        const int rc = mosquitto_tls_set(mosq_, cafile, capath,
                                         settings.certfile.empty() ? nullptr : settings.certfile.c_str(),
                                         settings.keyfile.empty() ? nullptr : settings.keyfile.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            error = std::string("mqtt: cannot set up TLS: ") + mosquitto_strerror(rc);
            return 0;
        }
        if (settings.insecure) {
            // Both calls are needed: this one drops only the comparison of the host name, the next
            // one the check of the certificate itself.
            mosquitto_tls_insecure_set(mosq_, true);
            mosquitto_tls_opts_set(mosq_, 0, nullptr, nullptr); // SSL_VERIFY_NONE
        }
    }
    // Last, when nothing can fail any more. From here on, what both threads use is guarded by
    // mutex_; the settings and topics are only read.
    thread_ = std::thread([this] { network_loop(); });
    return 1;
}

// The thread's body. Each pass does one thing: wait for the next attempt, begin one, or run
// mosquitto_loop() for up to 100 ms. `open` means that an attempt has begun and the socket needs
// the loop; connected_ means that the broker has accepted it. No wait of its own is longer than
// 100 ms, so stop_ is noticed soon.
void MqttPublisher::network_loop() {
    double delay = kFirstRetry;
    bool first = true, open = false;
    bool tcp_up = false; // the attempt's TCP connect was seen to succeed
    int kicks = 0;       // accepted connections the broker closed in a row
    // Ended before the broker's answer, whichever way the socket saw it (a
    // close, a reset, bytes that are no MQTT): one reason, so an outage is
    // said once. A TLS port drops a plain CONNECT; a TLS broker drops a
    // client without the certificate it wants.
    const auto closed_reason = [this] {
        return settings_.url.tls
                   ? std::string("the broker ended the TLS connection before it answered (does it want a client "
                                 "certificate, --mqtt-cert?)")
                   : std::string("the broker closed the connection before it answered (a TLS port? then the URL is "
                                 "mqtts://)");
    };
    // A reset or broken pipe before the broker's answer is put down as an early close, so that the
    // same trouble gets one wording and said_ can recognise it. Other errors keep the system's
    // text.
    const auto errno_reason = [&](int error, bool connected) {
        const bool reset = error == ECONNRESET || error == EPIPE;
        return reset && !connected ? closed_reason() : std::string(std::strerror(error));
    };
    // The next attempt is due at once, so the first one does not wait.
    auto attempt = clock::now(), next_attempt = attempt;
    // `past_connect`: the attempt got a socket to the broker (the failure
    // came from the exchange on it, not from the TCP connect).
    const auto failed = [&](const std::string& reason, bool was_connected, bool past_connect) {
        // The attempt is over also when nothing is printed: the loop must go back to its waiting
        // branch. While the run ends, a lost connection is expected and needs neither a line nor a
        // retry.
        open = false;
        std::unique_lock lock(mutex_);
        if (stop_ || finishing_)
            return;
        // One line per reason and outage. Once TLS or the broker said why,
        // the resets and closes that follow on later tries (TLS 1.3 sends
        // its alert after the handshake) say nothing new.
        const bool specific = reason.starts_with("TLS") || reason.starts_with("the broker refused");
        const bool known = std::find(said_.begin(), said_.end(), reason) != said_.end();
        // A lost connection is reported each time. A failed attempt is reported if its reason is
        // new, unless a specific one was already given and this is just a vague end after the TCP
        // connect. After a "TLS: ..." line an early close stays silent, but a refused TCP connect
        // is still reported.
        if (was_connected || (!known && !(explained_ && past_connect && !specific))) {
            if (was_connected)
                said_.clear();
            // Remembers the count at the start of the outage, so that on_connect() can tell how
            // many messages were dropped during it.
            if (said_.empty())
                dropped_at_outage_ = counts_.dropped;
            const std::size_t queued = waiting_.size() + in_flight_.size();
            say((was_connected ? "connection to " + broker() + " lost: " : "cannot connect to " + broker() + ": ") +
                reason + "; " + messages(static_cast<long long>(queued)) + (queued == 1 ? " waits" : " wait") +
                " in the queue, retrying");
            said_.push_back(reason);
            explained_ = explained_ || specific;
            outage_reported_ = true;
        }
        next_attempt = clock::now() +
                       std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(delay));
        // Doubled after use, so this failure still waits the shorter time.
        delay = std::min(delay * 2, kLastRetry);
    };
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (stop_)
                return;
            if (!open) {
                // No new connection is begun while finish() is at work.
                if (finishing_) {
                    // Nothing more goes out; finish() stops the loop.
                    changed_.wait_for(lock, std::chrono::milliseconds(100));
                    continue;
                }
                if (clock::now() < next_attempt) {
                    // Sleeps until the attempt is due, but in steps of 100 ms at most. A wake-up
                    // from changed_ only leads back to the tests above.
                    changed_.wait_until(lock, std::min(next_attempt, clock::now() + std::chrono::milliseconds(100)));
                    continue;
                }
            }
        }
        if (!open) {
            attempt = clock::now();
            tcp_up = false;
            {
                std::lock_guard lock(mutex_);
                // Cleared for each attempt, as on_log() keeps the first reason it gets and an old
                // one would be blamed for a new failure.
                failure_reason_.clear();
            }
            errno = 0;
            // The first call gives the client the host, port and keepalive; reconnecting uses
            // those again and keeps the session's messages.
            const int rc = first ? mosquitto_connect_async(mosq_, settings_.url.host.c_str(), settings_.url.port,
                                                           kKeepalive)
                                 : mosquitto_reconnect_async(mosq_);
            if (rc == MOSQ_ERR_SUCCESS) {
                first = false;
                open = true;
            } else {
                // Only MOSQ_ERR_ERRNO makes errno meaningful, so the other codes take their text
                // from elsewhere. A reason left by on_log() is more exact and replaces this one.
                std::string reason = rc == MOSQ_ERR_ERRNO ? std::strerror(errno)
                                     : rc == MOSQ_ERR_EAI ? "the host name does not resolve"
                                                          : mosquitto_strerror(rc);
                {
                    std::lock_guard lock(mutex_);
                    if (!failure_reason_.empty())
                        reason = failure_reason_;
                }
                if (rc != MOSQ_ERR_EAI && rc != MOSQ_ERR_ERRNO)
                    first = false;
                failed(reason, false, false);
            }
            continue;
        }
        // Reset so that a value found after the loop comes from it. MOSQ_ERR_ERRNO with errno
        // still 0 is treated below as a closed connection.
        errno = 0;
        // Called without the lock: it runs the callbacks on this thread, and they lock mutex_
        // themselves, which would deadlock otherwise.
        const int rc = mosquitto_loop(mosq_, 100, 1);
        bool connected;
        std::string known_reason;
        {
            std::lock_guard lock(mutex_);
            // on_disconnect may have run inside mosquitto_loop(): link_up_
            // says whether this connection got as far as the broker's yes.
            connected = connected_ || (rc != MOSQ_ERR_SUCCESS && link_up_);
            if (rc != MOSQ_ERR_SUCCESS)
                link_up_ = false;
            known_reason = failure_reason_;
            // While finishing, this is the expected end after mosquitto_disconnect(), or a loss
            // that is not worth a retry. Neither is reported.
            if (finishing_ && rc != MOSQ_ERR_SUCCESS) {
                open = false;
                continue;
            }
        }
        if (rc == MOSQ_ERR_SUCCESS) {
            {
                // Resent messages that get no answer do not hold the queue for ever.
                std::lock_guard lock(mutex_);
                // After 10 s new messages go out although old ones are unanswered, which gives up
                // the order for progress.
                if (resending_ && clock::now() - resend_since_ > kConnectTimeout) {
                    resending_ = false;
                    pump();
                }
            }
            if (!connected) {
                // Over TLS libmosquitto does not see a refused or reset TCP
                // connect: it would spin on the dead socket until the timeout.
                const int fd = mosquitto_socket(mosq_);
                // getpeername() succeeds only once TCP is connected, which shows how far the
                // attempt got. poll() with a timeout of 0 just looks for a hang-up or an error and
                // does not wait.
                pollfd p{fd, POLLOUT, 0};
                sockaddr_storage peer{};
                socklen_t size = sizeof peer;
                const bool up = fd >= 0 && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0;
                tcp_up = tcp_up || up;
                if (fd >= 0 && !up && poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0) {
                    int so_error = 0;
                    socklen_t length = sizeof so_error;
                    // Fetches the error of the connect that ran in the background; errno does not
                    // have it.
                    getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &length);
                    // Ends the attempt in the library before failed() schedules the next, which
                    // starts with a new socket.
                    mosquitto_disconnect(mosq_);
                    failed(!known_reason.empty() ? known_reason
                           : so_error != 0       ? errno_reason(so_error, false)
                           : tcp_up              ? closed_reason()
                                                 : std::strerror(ECONNREFUSED),
                           false, tcp_up);
                } else if (clock::now() - attempt > kConnectTimeout) {
                    // The limit counts from the start of the attempt and covers TCP, TLS and the
                    // broker's answer. The text names the 10 s of kConnectTimeout, so the two must
                    // be changed together.
                    mosquitto_disconnect(mosq_);
                    failed("no answer within 10 s", false, true);
                }
            }
            continue;
        }
        std::string reason;
        // From the most exact to the most general: what on_connect() or on_log() recorded, then
        // errno, then a plain close, and last the library's own text.
        if (!known_reason.empty())
            reason = known_reason;
        else if (rc == MOSQ_ERR_ERRNO && errno != 0)
            reason = errno_reason(errno, connected);
        else if (rc == MOSQ_ERR_CONN_LOST || (rc == MOSQ_ERR_ERRNO && errno == 0) ||
                 (rc == MOSQ_ERR_PROTOCOL && !connected && settings_.url.tls))
            reason = connected ? "the broker closed the connection" : closed_reason();
        else
            reason = mosquitto_strerror(rc);
        bool taken_over = false;
        {
            // `kicks` recognises a takeover by the text of `reason`, so the wording there and in
            // the assignment above must stay the same. A close an hour after the broker's yes sets
            // it to 1; the next one, 2 s after the reconnect, makes it 2 and the publisher gives
            // up. An end of another kind sets it back to 0.
            std::lock_guard lock(mutex_);
            connected_ = false;
            // The broker closes a client's connection, without a word in
            // MQTT 3.1.1, when another client connects with its id; the two
            // then take it from each other on every reconnect. Twice in a row
            // right after the broker said yes is no outage.
            if (connected && reason == "the broker closed the connection")
                kicks = clock::now() - accepted_at_ < kTakeoverWindow ? kicks + 1 : 1;
            else
                kicks = 0;
            if (kicks >= 2 && !finishing_ && !stop_) {
                gave_up_ = true;
                taken_over = true;
                say("the broker closed the connection again right after accepting it: another client is "
                    "connected under this run's client id " +
                    settings_.client_id +
                    " (a second pelmora-track with the same prefix, camera and input on this host?); no more is "
                    "published, give each run its own --camera");
                // Wakes finish(), which would otherwise wait for a queue that nobody empties any
                // more.
                changed_.notify_all();
            }
        }
        if (taken_over) {
            // Called after the lock is released, so the callback may use gave_up() or counts().
            // The thread then ends, but still has to be joined by finish() or the destructor.
            if (settings_.on_taken_over)
                settings_.on_taken_over();
            return;
        }
        // A connection that was up: the first retry comes soon.
        if (connected)
            delay = kFirstRetry;
        failed(reason, connected, true);
    }
}

// Runs on the network thread, inside mosquitto_loop(). A refusal is only noted here: the loop then
// returns an error and network_loop() reports it with this reason.
void MqttPublisher::on_connect(int rc) {
    std::lock_guard lock(mutex_);
    if (rc != 0) {
        // The broker's answer says why (credentials, a refused client id).
        std::string text = mosquitto_connack_string(rc);
        // Leaves the core of the library's sentence: "Connection Refused: not authorised." becomes
        // "not authorised", to fit into our own line.
        if (const std::string prefix = "Connection Refused: "; text.starts_with(prefix))
            text = text.substr(prefix.size());
        while (!text.empty() && text.back() == '.')
            text.pop_back();
        failure_reason_ = "the broker refused the connection: " + text +
                          (rc == 4 || rc == 5 ? " (check the user name and the password in PELMORA_MQTT_PASSWORD or "
                                                "--mqtt-password-file)"
                                              : "");
        return;
    }
    connected_ = true;
    // Set together with connected_ but left alone by on_disconnect(), so network_loop() can still
    // see afterwards that this connection had been accepted.
    link_up_ = true;
    accepted_at_ = clock::now();
    // Only an outage that was reported gets a line for its end, so a first connect that works at
    // once is silent.
    if (outage_reported_) {
        const long long dropped = counts_.dropped - dropped_at_outage_;
        const auto queued = static_cast<long long>(waiting_.size() + in_flight_.size());
        say("connected to " + broker() + "; " + messages(queued) + " queued " + (queued == 1 ? "goes" : "go") +
            " out now" +
            (dropped > 0 ? ", " + std::to_string(dropped) + (dropped == 1 ? " was" : " were") +
                               " dropped at the queue's bound"
                         : ""));
    }
    // The outage is over: the next one reports its reasons and a full queue afresh.
    outage_reported_ = false;
    drop_reported_ = false;
    said_.clear();
    explained_ = false;
    static const char online[] = "online";
    // Replaces the retained "offline" and goes before the queue. Its message id is not kept, so
    // on_publish() does not count it as a delivered message.
    mosquitto_publish(mosq_, nullptr, available_topic_.c_str(), 6, online, 1, true);
    // What was in flight when the connection dropped goes again first: the
    // queue waits until it is acknowledged, so the order holds.
    resending_ = !in_flight_.empty();
    resend_since_ = clock::now();
    pump();
    changed_.notify_all();
}

// Messages with QoS 1 or 2 stay in in_flight_: the library sends them again after the reconnect
// under the same ids, so their entries still match.
void MqttPublisher::on_disconnect(int) {
    std::lock_guard lock(mutex_);
    connected_ = false;
    // QoS 0 messages in flight are gone with the connection.
    for (auto it = in_flight_.begin(); it != in_flight_.end();) {
        if (it->second.qos == 0) {
            // Whatever leaves in_flight_ or waiting_ for good must give its size back to bytes_,
            // or the queue would seem fuller than it is.
            bytes_ -= it->second.topic.size() + it->second.payload.size();
            ++counts_.dropped;
            it = in_flight_.erase(it);
        } else {
            ++it;
        }
    }
    changed_.notify_all();
}

// Called when a message is done: for QoS 0 once it is sent, for QoS 1 and 2 once the broker has
// confirmed it. Only then does it count as sent and free its bytes.
void MqttPublisher::on_publish(int mid) {
    std::lock_guard lock(mutex_);
    if (mid == offline_mid_)
        offline_sent_ = true;
    // Ids that are not found belong to the "online" and "offline" messages, which bypass the
    // queue.
    if (const auto it = in_flight_.find(mid); it != in_flight_.end()) {
        bytes_ -= it->second.topic.size() + it->second.payload.size();
        ++counts_.sent;
        in_flight_.erase(it);
        if (in_flight_.empty())
            resending_ = false;
    }
    // A place in the window may be free now. This also starts the queue again once the last resent
    // message is acknowledged.
    pump();
    changed_.notify_all();
}

// Keeps just the TLS errors, as a reason for network_loop() to report.
void MqttPublisher::on_log(int level, const char* text) {
    if (level != MOSQ_LOG_ERR || text == nullptr)
        return;
    // TLS failures come only through the log: "OpenSSL Error[0]: error:...".
    std::string_view t(text);
    if (!t.starts_with("OpenSSL Error"))
        return;
    if (const std::size_t colon = t.find(": "); colon != std::string_view::npos)
        t.remove_prefix(colon + 2);
    std::lock_guard lock(mutex_);
    // The first error is kept, since those that follow in the same attempt are mostly its
    // consequences.
    if (failure_reason_.empty()) {
        failure_reason_ = "TLS: " + std::string(t);
        if (t.find("certificate verify failed") != std::string_view::npos)
            failure_reason_ += " (the broker's certificate is not signed by a trusted CA (--mqtt-cafile), or not "
                               "for the host name " +
                               settings_.url.host + ")";
    }
}

// Moves messages from waiting_ to the library until kWindow are in flight. The caller must hold
// mutex_. It is called whenever something may have opened the way: a new message, an
// acknowledgement, a connect or the end of the wait for resent ones.
void MqttPublisher::pump() {
    if (resending_)
        return;
    while (connected_ && !waiting_.empty() && in_flight_.size() < static_cast<std::size_t>(kWindow)) {
        Message& m = waiting_.front();
        int mid = 0;
        // The library takes its own copy of the topic and payload, so the message can be moved
        // afterwards.
        const int rc = mosquitto_publish(mosq_, &mid, m.topic.c_str(), static_cast<int>(m.payload.size()),
                                         m.payload.data(), m.qos, m.retain);
        if (rc != MOSQ_ERR_SUCCESS)
            return; // not connected after all: it waits for the next connect
        // The lock is held from the publish up to here, so on_publish() cannot look for the id
        // before it is entered. The size stays in bytes_, as a message in flight still takes
        // memory.
        in_flight_.emplace(mid, std::move(m));
        waiting_.pop_front();
    }
}

// Does not wait for the network, so a slow broker cannot hold up the tracking: when the queue is
// full, messages are dropped instead.
void MqttPublisher::enqueue(std::string topic, std::string payload) {
    std::lock_guard lock(mutex_);
    // Taken before the strings are moved from, when their sizes would be lost.
    const std::size_t size = topic.size() + payload.size();
    long long dropped = 0;
    // With a bound of 1000, 900 bytes held and a message of 200, dropping a waiting one of 150
    // leaves 750, and 950 fits. Messages in flight count towards the bound but are not dropped
    // here, as the library already has them.
    while (!waiting_.empty() && bytes_ + size > settings_.queue_bytes) {
        bytes_ -= waiting_.front().topic.size() + waiting_.front().payload.size();
        waiting_.pop_front();
        ++dropped;
    }
    // Still too much with nothing left waiting: the new message itself is dropped.
    if (bytes_ + size > settings_.queue_bytes) {
        ++dropped;
    } else {
        waiting_.push_back({std::move(topic), std::move(payload), settings_.qos, false});
        bytes_ += size;
    }
    counts_.dropped += dropped;
    // One line until the next connect resets the flag; the count goes on without it.
    if (dropped > 0 && !drop_reported_) {
        char bound[32];
        std::snprintf(bound, sizeof bound, "%.4g", static_cast<double>(settings_.queue_bytes) / (1 << 20));
        say(std::string("the queue is full (--mqtt-queue ") + bound +
            " MB): the oldest messages are dropped and counted in the stats");
        drop_reported_ = true;
    }
    pump();
}

// `events` must be finished JSON objects joined by commas, as EventWriter::frame_json() gives
// them; an empty text makes an empty array. The message is put together as text, so the events are
// not parsed again.
void MqttPublisher::publish_events(long long frame, std::int64_t time_ns, std::string_view events) {
    std::string payload;
    // Only saves reallocations: the string still grows if the numbers need more than the 64 spare
    // bytes.
    payload.reserve(events.size() + camera_json_.size() + 64);
    payload += "{\"camera\":";
    payload += camera_json_;
    payload += ",\"frame\":";
    payload += std::to_string(frame);
    payload += ",\"time_ns\":";
    payload += std::to_string(time_ns);
    payload += ",\"events\":[";
    payload += events;
    payload += "]}";
    enqueue(events_topic_, std::move(payload));
}

// Shares the queue with the events, so it keeps its place among them and falls under the same
// bound.
void MqttPublisher::publish_stats(std::string record) { enqueue(stats_topic_, std::move(record)); }

bool MqttPublisher::gave_up() const {
    std::lock_guard lock(mutex_);
    return gave_up_;
}

MqttCounts MqttPublisher::counts() const {
    std::lock_guard lock(mutex_);
    MqttCounts c = counts_;
    // Messages in flight count as queued, since they have not been acknowledged yet.
    c.queued = static_cast<long long>(waiting_.size() + in_flight_.size());
    return c;
}

// Waits for the queue to empty, says goodbye and ends the thread. Returns the number of messages
// not delivered, dropped ones included, and sets `was_cut` if `cut_short` ended a wait. Returns 0
// at once if no thread is running. Not to be called from the network thread, which it joins.
long long MqttPublisher::finish(double timeout_s, const std::function<bool()>& cut_short, bool& was_cut) {
    was_cut = false;
    if (!thread_.joinable())
        return 0;
    const auto until = [](double seconds) {
        return clock::now() +
               std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(std::max(0.0, seconds)));
    };
    // Waits for `done` until `deadline`, or until cut short.
    const auto wait = [&](std::unique_lock<std::mutex>& lock, clock::time_point deadline, auto done) {
        while (!done()) {
            // Runs with mutex_ held, so `cut_short` must not call back into this object.
            if (cut_short && cut_short()) {
                was_cut = true;
                return;
            }
            const auto now = clock::now();
            if (now >= deadline)
                return;
            // Steps of 50 ms, because nothing signals changed_ when `cut_short` turns true.
            changed_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(50)));
        }
    };
    std::unique_lock lock(mutex_);
    // After a takeover the thread has ended and the queue cannot shrink, so waiting would be of no
    // use.
    wait(lock, until(timeout_s), [&] { return gave_up_ || (waiting_.empty() && in_flight_.empty()); });
    const long long left = static_cast<long long>(waiting_.size() + in_flight_.size());
    // From now on network_loop() neither reconnects nor reports a lost connection.
    finishing_ = true;
    if (connected_ && !was_cut) {
        // "offline" for the subscribers, then a normal disconnect: no Will.
        const auto deadline = until(2);
        static const char offline[] = "offline";
        int mid = -1;
        if (mosquitto_publish(mosq_, &mid, available_topic_.c_str(), 7, offline, 1, true) == MOSQ_ERR_SUCCESS) {
            // Still under the lock since the publish, so the acknowledgement cannot come before
            // its id is known here.
            offline_mid_ = mid;
            wait(lock, deadline, [&] { return offline_sent_ || !connected_; });
        }
        // A normal disconnect makes the broker discard the Will, so it is sent only after
        // "offline" has been acknowledged. Otherwise the connection just ends, and the Will gives
        // the subscribers the same word. Both waits share the 2 s.
        if (offline_sent_ && !was_cut) {
            mosquitto_disconnect(mosq_);
            wait(lock, deadline, [&] { return !connected_; });
        }
    }
    stop_ = true;
    // The loop needs the mutex to see stop_, so joining with it held would hang.
    lock.unlock();
    changed_.notify_all();
    thread_.join();
    return left + counts_.dropped;
}

std::string messages(long long n) { return std::to_string(n) + (n == 1 ? " message" : " messages"); }

// Flushes the publisher at the end of a run, reports the result and returns the exit status to
// use. `status` is what the run has come to so far.
int finish_mqtt(MqttPublisher& mqtt, const MqttEnd& end, int status) {
    const MqttCounts before = mqtt.counts();
    // Any stop beyond those that ended the run cuts the flush, also one that
    // came between the run's end and this call.
    bool cut = false;
    const long long undelivered = mqtt.finish(
        end.flush_timeout, [&end] { return *end.stops > end.stops_before; }, cut);
    const MqttCounts after = mqtt.counts();
    const std::string broker = end.settings->url.host + ':' + std::to_string(end.settings->url.port);
    if (undelivered > 0) {
        // A stream prints 2.5 as "2.5", where std::to_string() would write "2.500000".
        std::ostringstream waited;
        waited << end.flush_timeout;
        // The sum from finish() is split again: what is not in `after.dropped` was still queued.
        std::cerr << "pelmora-track: mqtt: " << messages(undelivered) << (undelivered == 1 ? " was" : " were")
                  << " not delivered to " << broker << " (" << after.dropped << " dropped at the queue's bound, "
                  << undelivered - after.dropped << " still queued "
                  << (cut ? "when a signal cut the flush short"
                          : "after " + waited.str() + " s of --mqtt-flush-timeout")
                  << "; " << after.sent << " delivered)\n";
        // Undelivered messages change only a success: a run that failed already keeps its own
        // status.
        status = status == kExitOk ? kExitUndelivered : status;
    } else if (!end.quiet && (before.sent > 0 || after.sent > 0)) {
        std::cerr << "pelmora-track: mqtt: " << messages(after.sent) << " delivered to " << broker << '\n';
    }
    // A live run that lost its client id: a restart would take it back.
    return mqtt.gave_up() && end.live ? kExitUsage : status;
}

} // namespace pelmora_tool
