// The process-wide registry of named watches and the global debug flag.
//
// Entries are kept in registration order, so the newest entry of a name is
// the last one found; registering an address again moves its entry to the
// end. Int, float and Q16 watches are read and written only when their
// recorded size is 4 bytes (otherwise format and assign give -1). An image
// watch holds an `imx_image *` variable whatever size was recorded, since the
// 32-bit target records 4 for it. Q16 and image watches are read-only.
#include "imx_internal.h"

#include <pthread.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <list>
#include <new>
#include <string>
#include <unordered_map>

extern "C" {
volatile unsigned char imx_watch_debug = 0;
}

namespace {

struct watch_entry {
    void *address;
    int type;
    int size;
    int line;
    std::string file;
    std::string name;
};

struct watch_registry {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    std::list<watch_entry> entries; // oldest first
    std::unordered_map<void *, std::list<watch_entry>::iterator> by_address;

    // Newest entry of the name, or nullptr; the caller holds the lock.
    watch_entry *find(const char *name) {
        for (auto it = entries.rbegin(); it != entries.rend(); ++it)
            if (it->name == name)
                return &*it;
        return nullptr;
    }
};

// Never destroyed: a watch may be unregistered from another static object's
// destructor at exit, after this file's statics would be gone. Built in
// static storage, as an empty list and map allocate nothing: no call can
// fail (or throw) on the first use.
watch_registry &registry() {
    alignas(watch_registry) static unsigned char storage[sizeof(watch_registry)];
    static watch_registry *r = ::new (storage) watch_registry;
    return *r;
}

// std::mutex would throw out of these C calls if locking failed; a default
// mutex locked by one thread at a time does not fail.
struct locked {
    explicit locked(watch_registry &r) : m(r.lock) { pthread_mutex_lock(&m); }
    ~locked() { pthread_mutex_unlock(&m); }
    locked(const locked &) = delete;
    locked &operator=(const locked &) = delete;
    pthread_mutex_t &m;
};

bool scalar_readable(const watch_entry &e) {
    return (e.type == IMX_WATCH_INT || e.type == IMX_WATCH_FLOAT || e.type == IMX_WATCH_Q16_SECONDS) && e.size == 4;
}

} // namespace

extern "C" {

int imx_watch_register(void *address, int type, int size, int a, int b, int c, int line, const char *file,
                       const char *name) {
    (void)a;
    (void)b;
    (void)c;
    if (!address || !name)
        return -1;
    try {
        watch_entry entry{address, type, size, line, file ? file : "", name};
        watch_registry &r = registry();
        locked guard(r);
        auto found = r.by_address.find(address);
        if (found != r.by_address.end()) {
            // Replacing allocates nothing: the node moves to the newest end.
            *found->second = std::move(entry);
            r.entries.splice(r.entries.end(), r.entries, found->second);
            return 0;
        }
        r.entries.push_back(std::move(entry));
        try {
            r.by_address.emplace(address, std::prev(r.entries.end()));
        } catch (...) {
            r.entries.pop_back();
            throw;
        }
        return 0;
    } catch (...) {
        return -1;
    }
}

void imx_watch_unregister(void *address) {
    watch_registry &r = registry();
    locked guard(r);
    auto found = r.by_address.find(address);
    if (found == r.by_address.end())
        return;
    r.entries.erase(found->second);
    r.by_address.erase(found);
    // Without watches the registry holds no memory: its buckets go too.
    if (r.entries.empty())
        decltype(r.by_address)().swap(r.by_address);
}

int imx_watch_count(void) {
    watch_registry &r = registry();
    locked guard(r);
    return static_cast<int>(r.entries.size());
}

void *imx_watch_find(const char *name) {
    if (!name)
        return nullptr;
    watch_registry &r = registry();
    locked guard(r);
    const watch_entry *e = r.find(name);
    return e ? e->address : nullptr;
}

int imx_watch_format(const char *name, char *text, int capacity) {
    if (!name || !text || capacity <= 0)
        return -1;
    watch_registry &r = registry();
    locked guard(r);
    const watch_entry *e = r.find(name);
    if (!e)
        return -1;
    char buf[96];
    int n = -1;
    if (e->type == IMX_WATCH_IMAGE) {
        const imx_image *img;
        std::memcpy(&img, e->address, sizeof img);
        n = img ? std::snprintf(buf, sizeof buf, "%dx%d%+d%+d", img->width, img->height, img->x, img->y)
                : std::snprintf(buf, sizeof buf, "none");
    } else if (scalar_readable(*e)) {
        if (e->type == IMX_WATCH_FLOAT) {
            float v;
            std::memcpy(&v, e->address, sizeof v);
            n = std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
        } else {
            int v;
            std::memcpy(&v, e->address, sizeof v);
            n = e->type == IMX_WATCH_INT ? std::snprintf(buf, sizeof buf, "%d", v)
                                         : std::snprintf(buf, sizeof buf, "%.6f", v / 65536.0);
        }
    }
    if (n < 0 || n >= capacity)
        return -1;
    std::memcpy(text, buf, static_cast<size_t>(n) + 1);
    return n;
}

int imx_watch_assign(const char *name, const char *text) {
    if (!name || !text)
        return -1;
    watch_registry &r = registry();
    locked guard(r);
    const watch_entry *e = r.find(name);
    if (!e || !scalar_readable(*e) || *text == '\0')
        return -1;
    char *end = nullptr;
    errno = 0;
    if (e->type == IMX_WATCH_INT) {
        const long v = std::strtol(text, &end, 10);
        if (*end != '\0' || errno == ERANGE || v < std::numeric_limits<int>::min() ||
            v > std::numeric_limits<int>::max())
            return -1;
        const int iv = static_cast<int>(v);
        std::memcpy(e->address, &iv, sizeof iv);
        return 0;
    }
    if (e->type == IMX_WATCH_FLOAT) {
        const float v = std::strtof(text, &end);
        // Underflow to a tiny or zero value is accepted; overflow is not.
        if (*end != '\0' || (errno == ERANGE && std::isinf(v)))
            return -1;
        std::memcpy(e->address, &v, sizeof v);
        return 0;
    }
    return -1;
}

} // extern "C"
