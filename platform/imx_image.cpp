// Image records: creation, copies, deletion and the geometry queries.
#include "imx_internal.h"
#include "imx_packed.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

// Per-thread free lists of small image blocks. A frame makes and deletes one
// small image per blob and per overlapping pair; reusing their blocks spares
// the allocator, whose calloc has no per-thread fast path. Blocks come in
// classes of kGrain bytes, and a thread keeps at most kBudget bytes of them.
constexpr size_t kGrain = 64;
constexpr int kClasses = 32; // blocks up to 2 KiB
constexpr size_t kBudget = size_t{1} << 20;

struct block_cache {
    void *head[kClasses];
    size_t bytes;
};

// What a thread frees when it ends. Trivially destructible, like everything
// thread_local here: a C++ thread_local destructor would be registered at
// first use, and a failure to register it (out of memory) aborts. The end
// is hooked through a pthread key instead, whose failure is reported.
enum phase : int { kIdle, kArmed, kEnded };
struct thread_state {
    block_cache cache;
    imx_detail::thread_block *blocks; // scratch buffers
    int phase;
};
thread_local thread_state t_state;

// Cached blocks are poisoned under AddressSanitizer, so a use after
// imx_image_delete is still reported.
inline void hide(void *b, size_t n) {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_POISON_MEMORY_REGION(b, n);
#else
    (void)b;
    (void)n;
#endif
}
inline void reveal(void *b, size_t n) {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(b, n);
#else
    (void)b;
    (void)n;
#endif
}

inline size_t class_bytes(int k) { return (static_cast<size_t>(k) + 1) * kGrain; }

void *pop(block_cache &c, int k) {
    void *b = c.head[k];
    if (b) {
        reveal(b, class_bytes(k));
        std::memcpy(&c.head[k], b, sizeof(void *));
        c.bytes -= class_bytes(k);
    }
    return b;
}

void drain(block_cache &c) {
    for (int k = 0; k < kClasses; ++k)
        while (void *b = pop(c, k))
            std::free(b);
}

void thread_end(void *arg) {
    auto *st = static_cast<thread_state *>(arg);
    drain(st->cache);
    for (imx_detail::thread_block *b = st->blocks; b;) {
        imx_detail::thread_block *next = b->next;
        std::free(b->data);
        b->data = nullptr;
        b->capacity = 0;
        b->next = nullptr;
        b = next;
    }
    st->blocks = nullptr;
    // Images deleted after this (by later destructors) go to free().
    st->phase = kEnded;
}

pthread_key_t g_end_key;
bool g_end_key_ok;
pthread_once_t g_end_once = PTHREAD_ONCE_INIT;
void make_end_key() { g_end_key_ok = pthread_key_create(&g_end_key, thread_end) == 0; }

// Hooks the calling thread's end (again, if it has ended: the key's
// destructors run again while values are set). false when it cannot.
bool arm(thread_state &st) {
    if (st.phase == kArmed)
        return true;
    pthread_once(&g_end_once, make_end_key);
    if (!g_end_key_ok || pthread_setspecific(g_end_key, &st) != 0)
        return false;
    st.phase = kArmed;
    return true;
}

// The main thread runs no key destructors: it frees its blocks at exit.
struct exit_drain {
    exit_drain() = default;
    exit_drain(const exit_drain &) = delete;
    exit_drain &operator=(const exit_drain &) = delete;
    ~exit_drain() {
        if (t_state.phase == kArmed)
            thread_end(&t_state);
    }
} g_exit_drain;

// The class of a block of `bytes`, or -1 when it is too large to keep.
inline int size_class(size_t bytes) {
    return bytes <= kGrain * kClasses ? static_cast<int>((bytes + kGrain - 1) / kGrain) - 1 : -1;
}

// A block of `bytes` whose first `zeroed` bytes are 0.
void *block_get(size_t bytes, size_t zeroed) {
    const int k = size_class(bytes);
    if (k < 0)
        return zeroed ? std::calloc(1, bytes) : std::malloc(bytes);
    if (void *b = pop(t_state.cache, k)) {
        std::memset(b, 0, zeroed);
        return b;
    }
    // Whole classes, so that any cached block of the class fits any request.
    return zeroed ? std::calloc(1, class_bytes(k)) : std::malloc(class_bytes(k));
}

void block_put(void *b, size_t bytes) {
    const int k = size_class(bytes);
    thread_state &st = t_state;
    block_cache &c = st.cache;
    // Not kept once the thread has ended, nor when its end cannot be hooked.
    if (k < 0 || st.phase == kEnded || c.bytes + class_bytes(k) > kBudget || !arm(st)) {
        std::free(b);
        return;
    }
    std::memcpy(b, &c.head[k], sizeof(void *));
    c.head[k] = b;
    c.bytes += class_bytes(k);
    hide(b, class_bytes(k));
}

constexpr uint64_t kHeader = (sizeof(imx_image) + 15) / 16 * 16;

inline size_t packed_bytes(int64_t height, int64_t words) {
    return static_cast<size_t>(kHeader + static_cast<uint64_t>(height + 1) * sizeof(imx_row_span) +
                               static_cast<uint64_t>(words) * 8);
}

inline size_t block_bytes(const imx_image *img) {
    if (img->rows)
        return packed_bytes(img->height, imx_detail::packed_total(img));
    return static_cast<size_t>(kHeader + img->plane_bytes * static_cast<size_t>(img->channels) +
                               imx_detail::span_bytes(img->type, img->width, img->height));
}

// The plane a packed image was given, NULL before it has one.
inline uint8_t *plane_made(const imx_image *img) {
    return std::atomic_ref<uint8_t *const>(img->pixels).load(std::memory_order_acquire);
}

// An image record at the start of its block, without pixels or spans yet;
// the sizes were checked by the caller.
imx_image *record_at(void *block, int x, int y, int type, int channels, int width, int height, int64_t stride,
                     uint8_t form) {
    auto *img = static_cast<imx_image *>(block);
    img->x = x;
    img->y = y;
    img->width = width;
    img->height = height;
    img->type = type;
    img->channels = channels;
    img->stride = static_cast<int>(stride);
    img->form = form;
    img->spans_known = 0;
    img->time = 0;
    img->plane_bytes = static_cast<size_t>(stride) * static_cast<size_t>(height);
    img->pixels = nullptr;
    img->rows = nullptr;
    return img;
}

// The record and its planes in one block: one allocation per image. The
// planes are zeroed unless the caller overwrites every byte of them.
imx_image *image_block(int x, int y, int type, int channels, int width, int height, bool zeroed) {
    if (width < 0 || height < 0)
        return nullptr;
    const int64_t stride = type == IMX_TYPE_BINARY ? (static_cast<int64_t>(width) + 63) / 64 * 8
                                                   : (static_cast<int64_t>(width) + 7) / 8 * 8;
    const uint64_t plane = static_cast<uint64_t>(stride) * static_cast<uint64_t>(height);
    const uint64_t header = kHeader;
    if (stride > std::numeric_limits<int>::max() || plane > (std::numeric_limits<size_t>::max() - header) / 4)
        return nullptr;
    // The spans take at most the plane's bytes (a row has a word at least),
    // and need no zeros: they hold only once an import wrote them.
    const uint64_t planes = header + plane * static_cast<uint64_t>(channels);
    const uint64_t total = planes + imx_detail::span_bytes(type, width, height);
    void *block = block_get(static_cast<size_t>(total), zeroed ? static_cast<size_t>(planes) : 0);
    if (!block)
        return nullptr;
    imx_image *img = record_at(block, x, y, type, channels, width, height, stride, imx_detail::form_dense);
    img->pixels = static_cast<uint8_t *>(block) + header;
    return img;
}

// A packed copy of a packed image: its pixels, or (pixels false) the same
// spans with every word 0. The plane it may have been given is not copied.
imx_image *packed_copy(const imx_image *src, bool pixels) {
    const size_t bytes = block_bytes(src);
    void *block = block_get(bytes, 0);
    if (!block)
        return nullptr;
    std::memcpy(block, src, kHeader + (static_cast<size_t>(src->height) + 1) * sizeof(imx_row_span));
    auto *img = static_cast<imx_image *>(block);
    img->form = imx_detail::form_packed;
    img->spans_known = 0;
    img->pixels = nullptr;
    img->rows = reinterpret_cast<imx_row_span *>(static_cast<uint8_t *>(block) + kHeader);
    const size_t words = static_cast<size_t>(imx_detail::packed_total(src)) * 8;
    if (pixels)
        std::memcpy(imx_detail::packed_words(img), imx_detail::packed_words(src), words);
    else
        std::memset(imx_detail::packed_words(img), 0, words);
    return img;
}

} // namespace

namespace imx_detail {

bool thread_adopt(thread_block *b) {
    thread_state &st = t_state;
    if (!arm(st))
        return false;
    b->next = st.blocks;
    st.blocks = b;
    return true;
}

imx_image *image_alloc(int x, int y, int type, int channels, int width, int height) {
    return image_block(x, y, type, channels, width, height, true);
}

imx_image *packed_alloc(int x, int y, int width, int height, int64_t words, bool zeroed) {
    if (width < 0 || height < 0 || words < 0)
        return nullptr;
    const int64_t stride = (static_cast<int64_t>(width) + 63) / 64 * 8;
    const uint64_t plane = static_cast<uint64_t>(stride) * static_cast<uint64_t>(height);
    if (stride > std::numeric_limits<int>::max() || plane > std::numeric_limits<size_t>::max() / 4 ||
        static_cast<uint64_t>(words) > plane / 8 || words > UINT32_MAX)
        return nullptr;
    const size_t bytes = packed_bytes(height, words);
    void *block = block_get(bytes, zeroed ? bytes : 0);
    if (!block)
        return nullptr;
    imx_image *img = record_at(block, x, y, IMX_TYPE_BINARY, 1, width, height, stride, form_packed);
    img->rows = reinterpret_cast<imx_row_span *>(static_cast<uint8_t *>(block) + kHeader);
    img->rows[height].start = static_cast<uint32_t>(words);
    return img;
}

const uint8_t *dense_pixels(const imx_image *img) {
    if (img->form != form_packed)
        return img->pixels;
    if (uint8_t *p = plane_made(img))
        return p;
    // Built aside and published with one exchange: a thread that loses the
    // race frees its own copy and takes the winner's.
    auto *plane = static_cast<uint8_t *>(std::calloc(std::max<size_t>(img->plane_bytes, 8), 1));
    if (!plane)
        return nullptr;
    const uint64_t *words = packed_words(img);
    for (int r = 0; r < img->height; ++r) {
        const imx_row_span &s = img->rows[r];
        if (const int n = span_count(img, r); n > 0)
            std::memcpy(plane + static_cast<size_t>(r) * img->stride + static_cast<size_t>(s.first) * 8,
                        words + s.start, static_cast<size_t>(n) * 8);
    }
    uint8_t *expected = nullptr;
    if (std::atomic_ref<uint8_t *>(const_cast<imx_image *>(img)->pixels)
            .compare_exchange_strong(expected, plane, std::memory_order_acq_rel, std::memory_order_acquire))
        return plane;
    std::free(plane);
    return expected;
}

bool make_writable(imx_image *img) {
    img->spans_known = 0;
    if (img->form != form_packed)
        return true;
    if (!dense_pixels(img))
        return false;
    img->form = form_unpacked;
    return true;
}

} // namespace imx_detail

using namespace imx_detail;

extern "C" {

int imx_image_get_type_c(const imx_image *image, int channel) {
    if (!has_channel(image, channel))
        return -1;
    return image->type;
}

int64_t imx_image_get_time(const imx_image *image) { return image ? image->time : 0; }

void imx_image_set_time(imx_image *image, int64_t nanoseconds) {
    if (image)
        image->time = nanoseconds;
}

int imx_image_get_xpos(const imx_image *image) { return image ? image->x : 0; }
int imx_image_get_ypos(const imx_image *image) { return image ? image->y : 0; }
int imx_image_get_width(const imx_image *image) { return image ? image->width : 0; }
int imx_image_get_height(const imx_image *image) { return image ? image->height : 0; }

imx_image *imx_image_create(int x, int y, int type, int layout, int width, int height, int flags) {
    if (flags != 0)
        return nullptr;
    int channels;
    if (type == IMX_TYPE_BINARY && layout == IMX_LAYOUT_SINGLE)
        channels = 1;
    else if (type == IMX_TYPE_U8 && layout == IMX_LAYOUT_SINGLE)
        channels = 1;
    else if (type == IMX_TYPE_U8 && layout == IMX_LAYOUT_PLANAR3)
        channels = 3;
    else
        return nullptr;
    return image_alloc(x, y, type, channels, width, height);
}

imx_image *imx_image_copy(const imx_image *source, int flags, int reserved) {
    (void)reserved;
    if (!source || (flags != 0 && flags != IMX_COPY_PIXELS))
        return nullptr;
    // A pixel copy writes every byte of the planes, padding included, so
    // zeroing them first would only double the memory traffic.
    const bool pixels = flags == IMX_COPY_PIXELS;
    if (is_packed(source) || (source->form == form_unpacked && !pixels)) {
        imx_image *img = packed_copy(source, pixels && is_packed(source));
        if (img)
            img->time = source->time;
        return img;
    }
    imx_image *img = image_block(source->x, source->y, source->type, source->channels, source->width, source->height,
                                 !pixels);
    if (!img)
        return nullptr;
    img->time = source->time;
    if (pixels && img->plane_bytes)
        std::memcpy(img->pixels, source->pixels, img->plane_bytes * static_cast<size_t>(img->channels));
    return img;
}

void imx_image_delete(imx_image *image) {
    if (!image)
        return;
    if (image->form != form_dense)
        std::free(plane_made(image));
    block_put(image, block_bytes(image));
}

const void *imx_image_read_pixels_c(const imx_image *image, int channel, int *stride) {
    const uint8_t *p = has_channel(image, channel) ? dense_pixels(image) : nullptr;
    if (stride)
        *stride = p ? image->stride : 0;
    return p ? p + image->plane_bytes * static_cast<size_t>(channel) : nullptr;
}

void *imx_image_write_pixels_c(imx_image *image, int channel, int *stride) {
    if (has_channel(image, channel) && !make_writable(image)) {
        if (stride)
            *stride = 0;
        return nullptr;
    }
    return const_cast<void *>(imx_image_read_pixels_c(image, channel, stride));
}

const uint64_t *imx_image_row_span(const imx_image *image, int row, int *first_word, int *count) {
    int first = 0, n = 0;
    const uint64_t *words = nullptr;
    if (image && image->type == IMX_TYPE_BINARY && row >= 0 && row < image->height && image->width > 0) {
        if (is_packed(image)) {
            const imx_row_span &s = image->rows[row];
            if (span_count(image, row) > 0) {
                first = s.first;
                n = span_count(image, row);
                words = packed_words(image) + s.start;
            }
        } else {
            n = words_per_row(image);
            words = row_words(image, row);
        }
    }
    if (first_word)
        *first_word = first;
    if (count)
        *count = n;
    return words;
}

} // extern "C"
