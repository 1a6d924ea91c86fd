// config.cpp - the TOML file and the cameras' JSON.
#include "config.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <functional>
#include <limits>

#include <toml++/toml.h>

#include "counting.h"
#include "escape.h"
#include "live_source.h"
#include "options.h"

namespace pelmora_serve {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using pelmora_tool::printable;

namespace {

// Letters, digits, _ and - (and `more`), in ASCII whatever the locale.
bool name_chars(const std::string& text, std::string_view more = "") {
    // True for empty text, so both callers test for that themselves.
    return std::all_of(text.begin(), text.end(), [&](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               more.find(c) != std::string_view::npos;
    });
}

// A bare file name for a request's outputs: no folder, no dot-file.
bool valid_file_name(const std::string& name) {
    // A slash is not among the characters, and the test of the first one refuses "." and "..", so
    // the name cannot lead out of the folder it is joined to. "a.b" passes, ".b" does not.
    return !name.empty() && name.size() <= 128 && name.front() != '.' && name_chars(name, ".");
}

} // namespace

// Stricter than a file name: no dot, so "cam.1" is refused, and at most 64 characters.
bool valid_camera_name(const std::string& name) { return !name.empty() && name.size() <= 64 && name_chars(name); }

namespace {

// One key of a camera: how its JSON value is taken and shown again.
struct Key {
    const char* name;
    // Writes the value into the camera and returns "", or returns the problem without the key's
    // name, which take_camera puts in front: "hold_time" and "must be an integer".
    std::function<std::string(const json& value, CameraConfig& camera)> take;
    std::function<ordered_json(const CameraConfig& camera)> show;
};

// The float as the shortest decimal that reads back as it (0.1, not 0.10000000149).
double shortest(float value) {
    // to_chars writes no terminating zero, so the string is made from the range it filled. Parsing
    // that text as a double gives the value nearest to the short decimal, where a plain cast would
    // show the float's rounding.
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::strtod(std::string(text, end).c_str(), nullptr);
}

// A JSON 2.0 is refused, as it is stored as a floating-point number.
std::string take_int(const json& v, int& out) {
    if (!v.is_number_integer())
        return "must be an integer";
    const auto n = v.get<long long>();
    // Compared at the wider type before the cast, so 3000000000 is refused rather than wrapped
    // into an int.
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
        return "is out of range";
    out = static_cast<int>(n);
    return "";
}

std::string take_long(const json& v, long long& out) {
    if (!v.is_number_integer())
        return "must be an integer";
    out = v.get<long long>();
    return "";
}

// Integers pass too, so a stall_timeout of 10 is as good as 10.0.
std::string take_real(const json& v, double& out) {
    if (!v.is_number())
        return "must be a number";
    out = v.get<double>();
    return "";
}

std::string take_bool(const json& v, bool& out) {
    if (!v.is_boolean())
        return "must be true or false";
    out = v.get<bool>();
    return "";
}

std::string take_text(const json& v, std::string& out) {
    if (!v.is_string())
        return "must be a string";
    out = v.get<std::string>();
    return "";
}

// Leaves out as it was unless a choice matches exactly, case included. The words of the message
// gather as the choices fail: "tcp" and "udp" give "must be tcp or udp".
std::string take_choice(const json& v, std::string& out, std::initializer_list<const char*> choices) {
    std::string s;
    if (std::string problem = take_text(v, s); !problem.empty())
        return problem;
    std::string words;
    for (const char* c : choices) {
        if (s == c) {
            out = s;
            return "";
        }
        words += words.empty() ? c : std::string(" or ") + c;
    }
    return "must be " + words;
}

std::string take_list(const json& v, std::vector<std::string>& out) {
    if (!v.is_array())
        return "must be a list of strings";
    // Gathered aside, so a wrong item late in the list leaves out unchanged.
    std::vector<std::string> items;
    for (const auto& item : v) {
        if (!item.is_string())
            return "must be a list of strings";
        items.push_back(item.get<std::string>());
    }
    out = std::move(items);
    return "";
}

// The one table behind reading, showing and renaming keys: a new row is accepted by take_camera,
// written by camera_json and known to with_key_names. Its order is the order of the shown JSON. It
// is built on the first call and never changed, so pointers to its rows stay valid.
const std::vector<Key>& keys() {
    using C = CameraConfig;
    static const std::vector<Key> table = {
        {"name", [](const json& v, C& c) { return take_text(v, c.name); }, [](const C& c) { return c.name; }},
        {"url", [](const json& v, C& c) { return take_text(v, c.url); }, [](const C& c) { return c.url; }},
        {"line", [](const json& v, C& c) { return take_list(v, c.lines); }, [](const C& c) { return c.lines; }},
        {"zone", [](const json& v, C& c) { return take_list(v, c.zones); }, [](const C& c) { return c.zones; }},
        {"events", [](const json& v, C& c) { return take_text(v, c.events); }, [](const C& c) { return c.events; }},
        {"stats", [](const json& v, C& c) { return take_text(v, c.live.stats); },
         [](const C& c) { return c.live.stats; }},
        {"stats_interval", [](const json& v, C& c) { return take_real(v, c.live.stats_interval); },
         [](const C& c) { return c.live.stats_interval; }},
        {"min_separation", [](const json& v, C& c) { return take_int(v, c.param.min_separation); },
         [](const C& c) { return c.param.min_separation; }},
        {"min_size", [](const json& v, C& c) { return take_int(v, c.param.min_size); },
         [](const C& c) { return c.param.min_size; }},
        {"min_history", [](const json& v, C& c) { return take_int(v, c.param.min_history); },
         [](const C& c) { return c.param.min_history; }},
        {"hold_time", [](const json& v, C& c) { return take_int(v, c.param.hold_time); },
         [](const C& c) { return c.param.hold_time; }},
        {"velocity_update",
         [](const json& v, C& c) {
             // A refused value still sets the field to 0. That does no harm in take_camera, which
             // drops its half-filled camera on a problem.
             double d = 0;
             std::string problem = take_real(v, d);
             c.param.velocity_update = static_cast<float>(d);
             return problem;
         },
         [](const C& c) { return shortest(c.param.velocity_update); }},
        {"bg_history", [](const json& v, C& c) { return take_int(v, c.live.source.bg_history); },
         [](const C& c) { return c.live.source.bg_history; }},
        {"bg_threshold", [](const json& v, C& c) { return take_real(v, c.live.source.bg_threshold); },
         [](const C& c) { return c.live.source.bg_threshold; }},
        {"every_frame", [](const json& v, C& c) { return take_bool(v, c.live.source.every_frame); },
         [](const C& c) { return c.live.source.every_frame; }},
        {"clock",
         [](const json& v, C& c) {
             return take_choice(v, c.live.clock, {"wall", "stream"});
         },
         [](const C& c) { return c.live.clock; }},
        {"stall_timeout", [](const json& v, C& c) { return take_real(v, c.live.source.stall_timeout); },
         [](const C& c) { return c.live.source.stall_timeout; }},
        {"reconnect_attempts", [](const json& v, C& c) { return take_long(v, c.live.source.reconnect_attempts); },
         [](const C& c) { return c.live.source.reconnect_attempts; }},
        {"reset_after", [](const json& v, C& c) { return take_real(v, c.live.source.reset_after); },
         [](const C& c) { return c.live.source.reset_after; }},
        {"rtsp_transport",
         [](const json& v, C& c) {
             return take_choice(v, c.live.source.rtsp_transport, {"tcp", "udp"});
         },
         [](const C& c) { return c.live.source.rtsp_transport; }},
    };
    return table;
}

// The tool's words for its options ("--stall-timeout must be ...") with
// the config's key names.
std::string with_key_names(std::string text) {
    // Longer names first: --stats-interval before --stats.
    std::vector<const Key*> sorted;
    for (const Key& k : keys())
        sorted.push_back(&k);
    // With --stats replaced first, "--stats-interval" would become "stats-interval" and no longer
    // match its own key.
    std::sort(sorted.begin(), sorted.end(), [](const Key* a, const Key* b) {
        return std::string_view(a->name).size() > std::string_view(b->name).size();
    });
    for (const Key* key : sorted) {
        const Key& k = *key;
        std::string option = std::string("--") + k.name;
        // The key min_separation becomes "--min-separation", the form looked for in the message.
        for (char& ch : option)
            ch = ch == '_' && &ch != option.data() ? '-' : ch;
        // Replaces each occurrence. The loop ends because a key name does not contain the option
        // it replaces, which starts with two dashes.
        for (std::size_t at; (at = text.find(option)) != std::string::npos;)
            text.replace(at, option.size(), k.name);
    }
    return text;
}

// Camera from JSON; on failure `bad_key` names the key at fault ("" for the whole camera).
bool take_camera(const json& object, Origin origin, const std::string& output_dir, CameraConfig& camera,
                 std::string& error, std::string& bad_key) {
    if (!object.is_object()) {
        error = "a camera is a JSON object";
        return false;
    }
    // Filled aside and moved to the caller's camera at the very end, so a failure leaves that one
    // untouched. Keys that are absent keep the defaults of CameraConfig.
    CameraConfig c;
    for (const auto& [name, value] : object.items()) {
        const Key* key = nullptr;
        for (const Key& k : keys())
            if (name == k.name)
                key = &k;
        // Set before the two checks, so that an unknown key and a refused value both name the key
        // at fault.
        bad_key = name;
        if (key == nullptr) {
            error = "unknown key " + printable(name);
            return false;
        }
        if (const std::string problem = key->take(value, c); !problem.empty()) {
            error = name + " " + problem;
            return false;
        }
    }
    // The loop leaves the last key here. Without the clearing, a later problem of the whole camera
    // would be reported at that key's line.
    bad_key.clear();
    // The default name is not enough: the key itself must be present, and the two messages tell a
    // missing name from a bad one.
    if (!object.contains("name") || !valid_camera_name(c.name)) {
        bad_key = "name";
        error = object.contains("name") ? "name " + printable(c.name) + " is not 1 to 64 of A-Z a-z 0-9 _ -"
                                        : "a camera needs a name";
        return false;
    }
    if (c.url.empty()) {
        bad_key = "url";
        error = "camera " + c.name + " needs a url";
        return false;
    }
    // Standard input and unrecognised text are refused from both origins. A request is held to
    // stream URLs, while the file may also name a device. The message masks the password, as it
    // may travel further than the configuration does.
    const pelmora_tool::LiveTarget target = pelmora_tool::live_target(c.url);
    if (target.kind == pelmora_tool::LiveKind::none || target.kind == pelmora_tool::LiveKind::standard_input ||
        (origin == Origin::request && target.kind != pelmora_tool::LiveKind::url)) {
        bad_key = "url";
        error = "url " + pelmora_tool::mask_password(c.url) +
                (origin == Origin::request ? " is not a stream URL (rtsp://, http://, ...)"
                                           : " is not a live input (a stream URL or /dev/videoN)");
        return false;
    }
    if (origin == Origin::request) {
        // A request names files only inside the service's output folder.
        for (auto [key, file] :
             {std::pair<const char*, std::string*>{"events", &c.events}, {"stats", &c.live.stats}}) {
            // Empty means no such file, so it is left empty and needs no output_dir.
            if (file->empty())
                continue;
            bad_key = key;
            if (output_dir.empty()) {
                error = std::string(key) + ": this service has no output_dir for the files of cameras added here";
                return false;
            }
            // Tested before the folder is put in front, as the joined path has slashes. With an
            // output_dir of "/data", "gate.jsonl" becomes "/data/gate.jsonl".
            if (!valid_file_name(*file)) {
                error = std::string(key) + " " + printable(*file) +
                        " is not a bare file name (A-Z a-z 0-9 _ - ., not starting with a dot)";
                return false;
            }
            *file = output_dir + "/" + *file;
        }
        bad_key.clear();
    }
    // Runs after the joining, so its comparison of the events and stats files sees the final
    // paths.
    if (const std::string problem = camera_problem(c); !problem.empty()) {
        error = problem;
        return false;
    }
    camera = std::move(c);
    return true;
}

// error must be empty on entry, because the array branch tests it after each item to stop at the
// first bad one. Tables, dates and times fall through to the error. The message lacks the key's
// name, which read_config adds.
json toml_to_json(const toml::node& node, std::string& error) {
    if (const auto* s = node.as_string())
        return s->get();
    if (const auto* i = node.as_integer())
        return i->get();
    if (const auto* f = node.as_floating_point())
        return f->get();
    if (const auto* b = node.as_boolean())
        return b->get();
    if (const auto* a = node.as_array()) {
        json out = json::array();
        for (const auto& item : *a) {
            // Nested lists convert here as well; it is take_list that later refuses an item that
            // is not a string.
            out.push_back(toml_to_json(item, error));
            if (!error.empty())
                return out;
        }
        return out;
    }
    error = "is not a string, number, boolean or list";
    return nullptr;
}

std::string at_line(const toml::node& node) { return "line " + std::to_string(node.source().begin.line); }

} // namespace

// Returns the first problem found, or "". The order matters little to a caller, but each message
// starts with the camera's name, so the name should have been checked before.
std::string camera_problem(const CameraConfig& c) {
    // The settings check speaks of command-line options, so its words are turned into key names
    // before they reach a reader of the config.
    if (const std::string problem = pelmora_tool::live_settings_problem(c.live); !problem.empty())
        return "camera " + c.name + ": " + with_key_names(problem);
    if (c.live.source.bg_history <= 0)
        return "camera " + c.name + ": bg_history must be positive";
    // Written as a negated >= so that NaN, which compares false with everything, is refused too; a
    // plain < 0 would let it through.
    if (!(c.live.source.bg_threshold >= 0.0))
        return "camera " + c.name + ": bg_threshold must not be negative";
    if (c.live.stats == "-" || c.events == "-")
        return "camera " + c.name + ": events and stats are files here (a service has no standard output of its own)";
    // Two empty names are allowed, since both outputs are then off. The comparison is of the text,
    // so two spellings of one path count as different.
    if (!c.events.empty() && c.events == c.live.stats)
        return "camera " + c.name + ": stats needs a file of its own";
    // A scratch object used to try the shapes and then dropped. Camera::run builds its own from
    // the same strings, in the same order: lines, then zones.
    pelmora_tool::Counting counting;
    for (const auto& s : c.lines)
        if (const std::string problem = counting.add_line(s); !problem.empty())
            return "camera " + c.name + ": line " + printable(s) + ": " + problem;
    for (const auto& s : c.zones)
        if (const std::string problem = counting.add_zone(s); !problem.empty())
            return "camera " + c.name + ": zone " + printable(s) + ": " + problem;
    return "";
}

// For callers with no source line to point at: the key at fault is dropped and the message alone
// is passed on. output_dir matters only for Origin::request.
bool camera_from_json(const json& object, Origin origin, const std::string& output_dir, CameraConfig& camera,
                      std::string& error) {
    std::string bad_key;
    return take_camera(object, origin, output_dir, camera, error, bad_key);
}

ordered_json camera_json(const CameraConfig& camera, bool masked) {
    ordered_json out;
    for (const Key& k : keys())
        out[k.name] = k.show(camera);
    // Replaces the value the loop has just written, and the key keeps its place in the order. With
    // masked false the url goes out with its password, as a caller that must read the camera back
    // needs.
    if (masked)
        out["url"] = pelmora_tool::mask_password(camera.url);
    return out;
}

bool read_config(const std::string& path, ServiceConfig& config, std::string& error) {
    toml::table root;
    try {
        root = toml::parse_file(path);
    } catch (const toml::parse_error& e) {
        error = path + ": line " + std::to_string(e.source().begin.line) + ": " + std::string(e.description());
        return false;
    }
    // Built aside and moved to config on the last step, so a failed read leaves the caller's
    // settings as they were.
    ServiceConfig out;
    // Always returns false, so that a caller can report the line and leave in one statement.
    const auto fail = [&](const toml::node& node, const std::string& what) {
        error = path + ": " + at_line(node) + ": " + what;
        return false;
    };
    for (const auto& [key, node] : root) {
        const std::string name(key.str());
        if (name == "http") {
            const auto* http = node.as_table();
            if (http == nullptr)
                return fail(node, "http must be a [http] table");
            for (const auto& [hkey, value] : *http) {
                const std::string h(hkey.str());
                if (h == "listen") {
                    // A value that is not a string becomes empty text, which fails the host test
                    // below, so one message covers both mistakes.
                    const auto* s = value.as_string();
                    const std::string text = s ? s->get() : "";
                    // The last colon is the separator, because an IPv6 host has colons of its own:
                    // "[::1]:8090" splits into "[::1]" and "8090", and the brackets are then taken
                    // off to leave "::1".
                    const auto colon = text.rfind(':');
                    std::string host = colon == std::string::npos ? "" : text.substr(0, colon);
                    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
                        host = host.substr(1, host.size() - 2);
                    const std::string port = colon == std::string::npos ? "" : text.substr(colon + 1);
                    // Five digits at most keep std::stoi within an int, and digits only keep it
                    // from throwing. The test below relies on this by checking digits before it
                    // converts.
                    const bool digits = !port.empty() && port.size() <= 5 &&
                                        std::all_of(port.begin(), port.end(),
                                                    [](char c) { return c >= '0' && c <= '9'; });
                    if (host.empty() || !digits || std::stoi(port) > 65535)
                        return fail(value, "listen must be \"HOST:PORT\", e.g. \"127.0.0.1:8090\"");
                    out.http.host = host;
                    out.http.port = std::stoi(port);
                } else if (h == "token_file") {
                    const auto* s = value.as_string();
                    if (s == nullptr || s->get().empty())
                        return fail(value, "token_file must be a file name");
                    out.http.token_file = s->get();
                } else if (h == "threads" || h == "queue") {
                    const auto* i = value.as_integer();
                    // The null test must come first, as a value of another type gives no integer
                    // to read. The range also makes the cast to int below lossless.
                    if (i == nullptr || i->get() < 1 || i->get() > 1024)
                        return fail(value, h + " must be an integer from 1 to 1024");
                    (h == "threads" ? out.http.threads : out.http.queue) = static_cast<int>(i->get());
                } else {
                    return fail(value, "unknown key http." + printable(h));
                }
            }
        } else if (name == "service") {
            const auto* service = node.as_table();
            if (service == nullptr)
                return fail(node, "service must be a [service] table");
            for (const auto& [skey, value] : *service) {
                const std::string s(skey.str());
                if (s == "state_file" || s == "output_dir") {
                    const auto* text = value.as_string();
                    if (text == nullptr || text->get().empty())
                        return fail(value, s + " must be a path");
                    (s == "state_file" ? out.state_file : out.output_dir) = text->get();
                } else if (s == "ring") {
                    const auto* i = value.as_integer();
                    // The lower bound rules out zero and negative numbers, so the cast to size_t
                    // cannot turn -1 into a huge ring.
                    if (i == nullptr || i->get() < 1 || i->get() > 10'000'000)
                        return fail(value, "ring must be an integer from 1 to 10000000");
                    out.ring = static_cast<std::size_t>(i->get());
                } else {
                    return fail(value, "unknown key service." + printable(s));
                }
            }
        } else if (name == "camera") {
            const auto* cameras = node.as_array();
            // This check is what allows each item to be dereferenced as a table below.
            if (cameras == nullptr || !cameras->is_array_of_tables())
                return fail(node, "cameras are [[camera]] tables");
            for (const auto& item : *cameras) {
                const auto& table = *item.as_table();
                // The table goes through JSON so that cameras from the file and from requests meet
                // the same checks in take_camera.
                json object = json::object();
                for (const auto& [ckey, value] : table) {
                    // Fresh for each key, as toml_to_json takes a filled one for a failure.
                    std::string problem;
                    object[std::string(ckey.str())] = toml_to_json(value, problem);
                    if (!problem.empty())
                        return fail(value, std::string(ckey.str()) + " " + problem);
                }
                CameraConfig camera;
                std::string bad_key;
                // With Origin::file the output folder is not used, and the events and stats paths
                // stay as written.
                if (!take_camera(object, Origin::file, "", camera, error, bad_key)) {
                    // A key that is missing altogether, such as an absent name, has no node, so
                    // the message then points at the camera's own table.
                    const toml::node* at = bad_key.empty() ? nullptr : table.get(bad_key);
                    return fail(at ? *at : item, error);
                }
                // Compared with the cameras taken so far, so the later of two equal names is the
                // one reported. The comparison is exact: "Gate" and "gate" are two cameras.
                for (const auto& other : out.cameras)
                    if (other.name == camera.name)
                        return fail(item, "a second camera named " + camera.name);
                out.cameras.push_back(std::move(camera));
            }
        } else {
            return fail(node, "unknown key " + printable(name));
        }
    }
    config = std::move(out);
    return true;
}

} // namespace pelmora_serve
