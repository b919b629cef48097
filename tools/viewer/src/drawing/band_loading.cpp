/*
 * Moves an image into OpenGL textures block by block, either from a whole image in memory or from
 * a source that decodes top to bottom in bands of kBlock rows. For a streamed image, StreamBlocks
 * takes each band from a BandReader, hands it to the pyramid, then releases its buffer for a later
 * band. Where QV_DECODE_THREAD is 1, a worker decodes ahead while the calling thread makes the GL
 * calls, and one mutex guards the slots they share. Failure or cancelling ends the loop early and
 * destroys the partly built pyramid.
 */
#include "drawing/band_loading.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>

#if defined(_WIN32)
#include <io.h>
#define QV_ISATTY(f) _isatty(_fileno(f))
#else
#include <unistd.h>
#define QV_ISATTY(f) isatty(fileno(f))
#endif

#include <quorl/quorl.h>

// mingw-w64's default (win32) thread model has no std::thread in GCC 12.
#if !defined(_WIN32)
#define QV_DECODE_THREAD 1
#include <condition_variable>
#include <mutex>
#include <thread>
#else
#define QV_DECODE_THREAD 0
#endif

#include "drawing/clock.h"
#include "system_gl.h"

namespace qview {

namespace {

class ProgressBar {
  public:
    ProgressBar(unsigned int total, bool enabled) : total_(total), enabled_(enabled)
    {
        start_ = last_ = Now();
    }
    void Update(unsigned int done, std::uint64_t bytes, bool final = false)
    {
        if (!enabled_)
            return;
        const double now = Now();
        // Redraws at most about 20 times a second, so that printing does not slow the upload; the
        // final call gets past this limit.
        if (!final && now - last_ < 0.05)
            return;
        last_ = now;
        const int width = 30;
        // 50 of 200 blocks fill 30 * 50 / 200 = 7 marks. The product is taken in 64 bits so that a
        // large count cannot overflow, and a total of 0 shows a full bar rather than dividing by
        // zero.
        const int filled = total_ ? int(std::uint64_t(width) * done / total_) : width;
        const double secs = std::max(now - start_, 1e-6);
        std::fprintf(stderr, "\rupload [%.*s%*s] %u/%u blocks  %7.1f MB/s", filled,
                     "##############################", width - filled, "", done, total_,
                     double(bytes) / 1e6 / secs);
        if (final)
            std::fputc('\n', stderr);
        std::fflush(stderr);
    }

  private:
    unsigned int total_;
    bool enabled_;
    double start_, last_;
};

} // namespace

UploadStats UploadBlocks(unsigned int handle, const Image& img, bool showProgress)
{
    UploadStats st;
    const unsigned int rows = QuorlGetVBlocks(handle), cols = QuorlGetHBlocks(handle);
    const unsigned int total = rows * cols;
    ProgressBar bar(total, showProgress && total >= 16 && QV_ISATTY(stderr));
    const double t0 = Now();
    std::uint64_t bytes = 0;
    for (unsigned int r = 0; r < rows; ++r)
        for (unsigned int c = 0; c < cols; ++c) {
            unsigned int x, y, w, h;
            // The block is passed as a pointer into the whole image with the image's own stride,
            // so no copy is made here. A block that fails is counted and skipped, and the rest
            // still go up.
            if (!QuorlGetBlockDem(handle, r, c, &x, &y, &w, &h) ||
                !QuorlSetBlockPtr(handle, r, c, img.at(x, y), img.stride())) {
                ++st.failed;
                continue;
            }
            ++st.blocks;
            bytes += std::uint64_t(w) * h * 4;
            // Texture memory is counted from the sides Pow2 gives, whereas the rate above counts
            // the block's own pixels.
            st.textureBytes += std::uint64_t(Pow2(w)) * Pow2(h) * 4;
            bar.Update(st.blocks, bytes);
        }
    // Uploads may be queued: the time counts until the textures are made.
    glFinish();
    st.seconds = Now() - t0;
    bar.Update(st.blocks, bytes, true);
    return st;
}

namespace {

// Bands of `source` in order, each into one of two buffers. With threads,
// the next band decodes on a thread of its own while the caller uploads the
// current one (decoding and uploading take similar time on large files).
class BandReader {
  public:
    BandReader(BandSource& source, std::size_t stride) : source_(source), stride_(stride)
    {
        const std::size_t bytes = stride * std::min(kBlock, source.height());
        for (auto& b : bufs_)
            b.resize(bytes);
        // Rounds up so that a partial last band counts: with kBlock at 512, 1300 rows make 3
        // bands, the last of 276 rows.
        rows_ = (source.height() + kBlock - 1) / kBlock;
#if QV_DECODE_THREAD
        // Started last, once the buffers and rows_ are set, because Work reads them without taking
        // the lock.
        worker_ = std::thread([this] { Work(); });
#endif
    }
    ~BandReader()
    {
#if QV_DECODE_THREAD
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        // The worker may be inside ReadRows, so this can last until that band is decoded.
        // ReleaseRows must come after it, when nothing reads the source any more.
        worker_.join();
#endif
        source_.ReleaseRows();
    }
    // Band r's rows (r counting up from 0, each once), or the error that
    // stopped the decoder.
    LoadResult Get(unsigned int r, const std::uint8_t** rows)
    {
        Slot& s = slots_[r % 2];
#if QV_DECODE_THREAD
        std::unique_lock<std::mutex> lock(m_);
        // Even bands share slot 0 and odd ones slot 1, so the band number is checked as well as
        // the flag.
        cv_.wait(lock, [&] { return s.ready && s.band == r; });
#else
        // Without a worker the band is decoded here, on the caller's thread, and the slot's ready
        // and band go unused.
        s.result = Read(r);
#endif
        *rows = bufs_[r % 2].data();
        return s.result;
    }
    // The caller is done with band r: its buffer may take band r + 2.
    void Release(unsigned int r)
    {
#if QV_DECODE_THREAD
        {
            std::lock_guard<std::mutex> lock(m_);
            slots_[r % 2].ready = false;
        }
        cv_.notify_all();
#else
        (void)r;
#endif
    }

  private:
    struct Slot {
        // True from the end of decoding until Release; meanwhile the buffer is the caller's to
        // read and the worker keeps off it.
        bool ready = false;
        unsigned int band = 0;
        LoadResult result;
    };
    LoadResult Read(unsigned int r)
    {
        const unsigned int y = r * kBlock;
        return source_.ReadRows(y, std::min(kBlock, source_.height() - y), bufs_[r % 2].data(),
                                stride_);
    }
#if QV_DECODE_THREAD
    void Work()
    {
        for (unsigned int r = 0; r < rows_; ++r) {
            Slot& s = slots_[r % 2];
            {
                std::unique_lock<std::mutex> lock(m_);
                cv_.wait(lock, [&] { return stop_ || !s.ready; });
                if (stop_)
                    return;
            }
            // Decoded outside the lock, so the caller can take or release the other band
            // meanwhile. The slot is not ready, which leaves its buffer to this thread.
            LoadResult res = Read(r);
            const bool failed = res.error != LoadError::None;
            {
                std::lock_guard<std::mutex> lock(m_);
                s.result = std::move(res);
                s.band = r;
                s.ready = true;
            }
            cv_.notify_all();
            // The error is published before the thread ends, so Get returns it for this band. No
            // later band will ever become ready: a caller that asked for one would wait forever.
            if (failed)
                return;
        }
    }
    std::thread worker_;
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
#endif
    BandSource& source_;
    std::size_t stride_;
    unsigned int rows_ = 0;
    std::vector<std::uint8_t> bufs_[2];
    Slot slots_[2];
};

} // namespace

StreamResult StreamBlocks(Pyramid& pyramid, BandSource& source, bool showProgress,
                          const std::function<bool(unsigned int rows)>& onBand)
{
    StreamResult res;
    UploadStats& st = res.stats;
    const unsigned int width = source.width(), height = source.height();
    const unsigned int rows = (height + kBlock - 1) / kBlock;
    const unsigned int total = rows * ((width + kBlock - 1) / kBlock);
    ProgressBar bar(total, showProgress && total >= 16 && QV_ISATTY(stderr));
    const double t0 = Now();
    const std::size_t stride = std::size_t(width) * 4;
    std::unique_ptr<BandReader> reader;
    try {
        reader = std::make_unique<BandReader>(source, stride);
    } catch (const std::bad_alloc&) {
        // With no reader the loop below is skipped, and this error goes through the common
        // cleanup.
        res.error = {LoadError::TooLarge,
                     "no memory for a band of " + std::to_string(width) + " x 512 pixels"};
    }
    for (unsigned int r = 0; reader && r < rows; ++r) {
        const unsigned int y = r * kBlock, h = std::min(kBlock, height - y);
        const std::uint8_t* band = nullptr;
        res.error = reader->Get(r, &band);
        if (res.error.error != LoadError::None)
            break;
        if (!pyramid.AddBand(band, stride, y, h)) {
            res.uploadFailed = true;
            ++st.failed;
            break;
        }
        // Must follow AddBand: from here on the worker may overwrite the rows that `band` points
        // to.
        reader->Release(r);
        st.blocks += (width + kBlock - 1) / kBlock;
        bar.Update(st.blocks, std::uint64_t(y + h) * stride);
        // The callback gets the number of rows done so far and stops the stream by returning
        // false.
        if (onBand && !onBand(y + h)) {
            res.cancelled = true;
            break;
        }
    }
    // Joins the worker, so the source is no longer in use when this function returns, however the
    // loop ended.
    reader.reset();
    glFinish();
    st.seconds = Now() - t0;
    bar.Update(st.blocks, std::uint64_t(height) * stride, true);
    if (res.uploadFailed || res.cancelled || res.error.error != LoadError::None) {
        pyramid.Destroy();
        return res;
    }
    res.finest = pyramid.finest();
    // Levels finer than `finest` are left out of the total.
    for (std::size_t l = res.finest; l < pyramid.levels().size(); ++l)
        st.textureBytes += pyramid.textureBytes(l);
    return res;
}

int ReportStreamFailure(const StreamResult& r)
{
    if (r.uploadFailed) {
        std::fprintf(stderr,
                     "quorl-view: OpenGL could not make a texture after %u blocks: "
                     "out of texture memory?\n",
                     r.stats.blocks);
        return kExitUploadFailed;
    }
    std::fprintf(stderr, "quorl-view: %s\n", r.error.message.c_str());
    // The load error's numeric value serves as the status.
    return int(r.error.error);
}

std::string FinestLevelNotice(const Pyramid& pyramid)
{
    const std::size_t f = pyramid.finest();
    // Level 0 is full resolution and needs no notice; the second test also covers a pyramid with
    // no levels, which must not be indexed.
    if (f == 0 || f >= pyramid.levels().size())
        return std::string();
    const Level& l = pyramid.levels()[f];
    return "full resolution does not fit in texture memory: showing level " + std::to_string(f) +
           " (" + std::to_string(l.width) + " x " + std::to_string(l.height) + ") at most";
}

} // namespace qview
