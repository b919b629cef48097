#include "app/interactive.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <quorl/quorl.h>

#include "app/help.h"
#include "app/offscreen.h"
#include "system_gl.h"

namespace qview {

namespace {

// The shortest text that reads back as the same double: a shared view must
// draw the same pixels, not nearly the same.
std::string Exact(double v)
{
    char buf[32];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// A file name as the platform's shell takes it whole.
std::string ShellWord(const std::string& s)
{
#if defined(_WIN32)
    // No Windows file name holds a double quote.
    if (!s.empty() && s.find_first_of(" \t&()[]{}^=;!'+,`~%") == std::string::npos)
        return s;
    return "\"" + s + "\"";
#else
    bool plain = !s.empty();
    for (const char c : s)
        plain =
            plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string("_-./+,:@%=").find(c) != std::string::npos);
    if (plain)
        return s;
    std::string q = "'";
    for (const char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
#endif
}

// Numbered names, never one that is there already.
constexpr int kMaxSavedFrames = 9999;

} // namespace

Interactive::Interactive(std::unique_ptr<BandSource> source, std::string name, bool quiet)
    : source_(std::move(source)), name_(std::move(name)), quiet_(quiet)
{
}

Interactive::Interactive(OpenedImage image, std::string name, bool quiet,
                         const TileSceneSettings& tiles)
    : source_(std::move(image.bands)), tileSource_(std::move(image.tiles)), tileSettings_(tiles),
      path_(std::move(image.path)), name_(std::move(name)), quiet_(quiet)
{
}

void Interactive::SetPresenter(std::function<bool()> present, double interval, double share)
{
    present_ = std::move(present);
    interval_ = interval;
    share_ = std::clamp(share, 0.01, 1.0);
}

int Interactive::Start(int windowW, int windowH)
{
    winW_ = windowW > 0 ? windowW : 1;
    winH_ = windowH > 0 ? windowH : 1;
    if (!QuorlInit()) {
        std::fprintf(stderr, "quorl-view: QuorlInit failed\n");
        return 1;
    }
    const int status = Load();
    if (status)
        QuorlShutdown();
    return status;
}

int Interactive::Open(std::unique_ptr<BandSource> source, std::string name)
{
    path_.clear(); // not a file: nothing to find in the cache
    return OpenBands(std::move(source), std::move(name));
}

bool Interactive::RefusedWhileLoading() const
{
    // Dropped while the window's events are handled in the middle of a load.
    if (!loading_)
        return false;
    std::fprintf(stderr, "quorl-view: still loading; drop the file again once the picture "
                         "is complete\n");
    return true;
}

int Interactive::OpenBands(std::unique_ptr<BandSource> source, std::string name)
{
    if (RefusedWhileLoading())
        return 1;
    picture_.Clear();
    source_ = std::move(source);
    name_ = std::move(name);
    return Load();
}

int Interactive::Open(OpenedImage image, std::string name)
{
    if (RefusedWhileLoading())
        return 1;
    if (!image.tiles) {
        path_ = image.path;
        return OpenBands(std::move(image.bands), std::move(name));
    }
    picture_.Clear();
    path_ = image.path;
    tileSource_ = std::move(image.tiles);
    name_ = std::move(name);
    return Load();
}

int Interactive::LoadTiles()
{
    width_ = tileSource_->level(0).width;
    height_ = tileSource_->level(0).height;
    orientation_ = tileSource_->orientation();
    ShownSize(orientation_, width_, height_, &shownW_, &shownH_);
    picture_.ReadTiles(std::move(tileSource_), tileSettings_);
    lastTiles_ = TileFrameInfo();
    tileFailure_.clear();
    blankSaid_ = overBudgetSaid_ = false;
    view_ = FitView(shownW_, shownH_, winW_, winH_);
    view_.orientation = orientation_;
    // A coarse level first (a few tiles): the first frame shows the whole
    // image; the other coarsest levels follow, so that every later frame
    // has a stand-in wherever it looks.
    const double t0 = Now();
    picture_.tiles()->Prime(2.0, view_.zoom);
    if (!quiet_)
        std::fprintf(stderr, "%u x %u in %u levels, read by tiles; first level in %.0f ms\n",
                     width_, height_, picture_.tiles()->grid().levels(), (Now() - t0) * 1e3);
    return 0;
}

int Interactive::Load()
{
    openedAt_ = Now();
    firstFrame_ = -1.0;
    // Asked of the file itself: a store it goes to keeps pixels only.
    pixelSize_ = tileSource_ ? tileSource_->pixelSize() : source_->pixelSize();
    if (tileSource_)
        return LoadTiles();
    width_ = source_->width();
    height_ = source_->height();
    orientation_ = source_->orientation();
    ShownSize(orientation_, width_, height_, &shownW_, &shownH_);
    store_.reset();
    tee_ = nullptr;
    if (NeedsStore(width_, height_, tileSettings_.budgetBytes)) {
        std::unique_ptr<TileSource> cached;
        auto write = std::make_unique<StoreWrite>();
        const LoadResult r = StartStore(path_, cacheDir_, *source_, &cached, write.get());
        if (r.error != LoadError::None) {
            source_.reset();
            std::fprintf(stderr, "quorl-view: %s\n", r.message.c_str());
            return int(r.error);
        }
        if (!write->notice.empty() && !quiet_)
            std::fprintf(stderr, "quorl-view: note: %s\n", write->notice.c_str());
        if (cached) {
            source_.reset();
            tileSource_ = std::move(cached);
            if (!quiet_)
                std::fprintf(stderr, "tiles read from the cache\n");
            return LoadTiles();
        }
        auto tee = std::make_unique<StoreTee>(std::move(source_), *write->writer);
        tee_ = tee.get();
        source_ = std::move(tee);
        store_ = std::move(write);
    }
    // Create leaves nothing registered when the library refuses a level.
    lastTiles_ = TileFrameInfo();
    if (!picture_.HoldWhole(width_, height_)) {
        source_.reset();
        store_.reset();
        std::fprintf(stderr, "quorl-view: the library refused an image of %u x %u\n", width_,
                     height_);
        return 1;
    }
    // Half the budget while it streams: the coarse levels on screen.
    if (store_)
        picture_.whole().SkipFinerThan(
            FinestFitting(width_, height_, tileSettings_.budgetBytes / 2));
    // Fitted before the first band: the first frames show it arriving.
    view_ = FitView(shownW_, shownH_, winW_, winH_);
    view_.orientation = orientation_;
    loading_ = true;
    rowsIn_ = 0;
    rowsShown_ = 0.0;
    nextFrame_ = 0.0;
    const StreamResult sr = StreamBlocks(picture_.whole(), *source_, !quiet_,
                                         [this](unsigned int rows) { return Progress(rows); });
    loading_ = false;
    // The last band's tiles written (or why not) before the store is read.
    LoadResult stored;
    if (tee_ && !sr.cancelled && sr.error.error == LoadError::None && !sr.uploadFailed)
        stored = tee_->Finish();
    tee_ = nullptr;
    source_.reset();
    if (sr.cancelled) {
        store_.reset();
        return 0;
    }
    if (sr.uploadFailed || sr.error.error != LoadError::None) {
        const int status = ReportStreamFailure(sr);
        store_.reset();
        return status;
    }
    if (store_) {
        // From here on by tiles, from the store.
        picture_.Clear();
        std::unique_ptr<StoreWrite> write = std::move(store_);
        const LoadResult r = stored.error != LoadError::None
                                 ? stored
                                 : FinishStore(std::move(*write), orientation_, &tileSource_);
        if (r.error != LoadError::None) {
            std::fprintf(stderr, "quorl-view: %s\n", r.message.c_str());
            return int(r.error);
        }
        const View shown = view_;
        LoadTiles();
        view_ = shown; // where the user put it while it streamed
        return 0;
    }
    // Said whether quiet or not: the picture is coarser than the file.
    if (sr.finest > 0)
        std::fprintf(stderr, "quorl-view: %s\n", FinestLevelNotice(picture_.whole()).c_str());
    if (!quiet_)
        std::fprintf(stderr, "uploaded %u blocks in %.2f s, texture memory %.1f MiB\n",
                     sr.stats.blocks, sr.stats.seconds,
                     double(sr.stats.textureBytes) / (1024.0 * 1024.0));
    return 0;
}

bool Interactive::Progress(unsigned int rows)
{
    rowsIn_ = rows;
    if (!present_)
        return true;
    const double t0 = Now();
    // The last band needs no frame of its own: the shell draws the whole
    // picture next.
    if (t0 < nextFrame_ || rows >= height_)
        return true;
    // Only the levels this frame draws are brought up to date.
    const LevelMix mix = picture_.Mix(view_);
    rowsShown_ = picture_.whole().Preview(std::size_t(mix.finer), std::size_t(mix.coarser));
    Draw();
    const bool keep = present_();
    // Showing costs uploads of the unfinished rows and a frame (and, with
    // the swap, perhaps a wait for the display): only a share of the time
    // goes to it, however slow the driver.
    const double t1 = Now();
    nextFrame_ = t1 + std::max(interval_, (1.0 / share_ - 1.0) * (t1 - t0));
    return keep;
}

void Interactive::Stop()
{
    picture_.Clear();
    store_.reset();
    QuorlShutdown();
}

void Interactive::Resize(int w, int h)
{
    if (w < 1 || h < 1)
        return; // minimised
    if (player_) {
        // The script moved the view for its size already.
        winW_ = w;
        winH_ = h;
        return;
    }
    if (view_.fitted) {
        const int alpha = view_.alpha;
        view_ = FitView(shownW_, shownH_, w, h, view_.angle);
        view_.orientation = orientation_;
        view_.alpha = alpha;
    } else {
        // Keep the image where it was relative to the window's centre.
        view_.cx += (w - winW_) / 2.0;
        view_.cy += (h - winH_) / 2.0;
    }
    winW_ = w;
    winH_ = h;
}

bool Interactive::ButtonDown(double x, double y)
{
    navigating_ = navigator().contains(x, winH_ - y);
    if (navigating_)
        Navigate(x, y);
    return navigating_;
}

void Interactive::Navigate(double x, double y)
{
    // Where it lies, whether or not it shows: a drag that brings the whole
    // image into view (and so hides it) goes on to where the cursor goes.
    const NavigatorBox box = PlaceNavigator(shownW_, shownH_, winW_, winH_);
    if (!box.valid || !std::isfinite(x) || !std::isfinite(y))
        return;
    double ix, iy;
    NavigatorTarget(box, shownW_, shownH_, x, winH_ - y, &ix, &iy);
    LookAt(&view_, shownW_, shownH_, ix, iy, winW_, winH_);
    view_.fitted = false;
}

ScaleBar Interactive::scaleBar() const
{
    if (!scaleBarOn_ || picture_.empty())
        return ScaleBar();
    return ChooseScaleBar(view_, pixelSize_);
}

NavigatorBox Interactive::navigator() const
{
    if (!navigatorOn_ || loading_ || picture_.empty() ||
        WholeImageInView(view_, width_, height_, winW_, winH_))
        return NavigatorBox();
    return PlaceNavigator(shownW_, shownH_, winW_, winH_);
}

void Interactive::Drag(double dx, double dy)
{
    if (navigating_) {
        Navigate(hoverX_, hoverY_);
        return;
    }
    PanBy(&view_, dx, -dy);
    view_.fitted = false;
}

void Interactive::Wheel(double notches, double x, double y)
{
    // A wheel can report any number (or none that is finite): ten notches at
    // a time at most, each a quarter more or less.
    if (!std::isfinite(notches) || !std::isfinite(x) || !std::isfinite(y))
        return;
    const double f = std::pow(1.25, std::clamp(notches, -10.0, 10.0));
    ZoomAbout(&view_, f, x, winH_ - y);
}

void Interactive::DoubleClick(double x, double y, bool out)
{
    if (!std::isfinite(x) || !std::isfinite(y) || navigator().contains(x, winH_ - y))
        return;
    ZoomAbout(&view_, out ? 0.5 : 2.0, x, winH_ - y);
}

bool Interactive::OtherKey()
{
    const bool shown = helpShown_;
    helpShown_ = false;
    return shown;
}

bool Interactive::Press(Key k)
{
    if (OtherKey())
        return true;
    switch (k) {
    case Key::Help:
        helpShown_ = true;
        break;
    case Key::Rotate:
        RotateBy(&view_, 15.0);
        break;
    case Key::RotateBack:
        RotateBy(&view_, -15.0);
        break;
    case Key::AlphaDown:
        AlphaBy(&view_, -16);
        break;
    case Key::AlphaUp:
        AlphaBy(&view_, 16);
        break;
    case Key::Fit: {
        // Fit keeps the turn and opacity the user chose.
        const int alpha = view_.alpha;
        view_ = FitView(shownW_, shownH_, winW_, winH_, view_.angle);
        view_.orientation = orientation_;
        view_.alpha = alpha;
        break;
    }
    case Key::OneToOne: {
        // 1:1 about the window's centre; turn and opacity stay.
        ZoomAbout(&view_, 1.0 / view_.zoom, winW_ / 2.0, winH_ / 2.0);
        break;
    }
    case Key::PanLeft:
        PanBy(&view_, winW_ / 8.0, 0.0);
        view_.fitted = false;
        break;
    case Key::PanRight:
        PanBy(&view_, -winW_ / 8.0, 0.0);
        view_.fitted = false;
        break;
    case Key::PanUp:
        PanBy(&view_, 0.0, -winH_ / 8.0);
        view_.fitted = false;
        break;
    case Key::PanDown:
        PanBy(&view_, 0.0, winH_ / 8.0);
        view_.fitted = false;
        break;
    case Key::Reset:
        view_ = ResetView(winW_, winH_);
        view_.orientation = orientation_;
        break;
    case Key::ZoomIn:
        ZoomAbout(&view_, 1.25, winW_ / 2.0, winH_ / 2.0);
        break;
    case Key::ZoomOut:
        ZoomAbout(&view_, 1.0 / 1.25, winW_ / 2.0, winH_ / 2.0);
        break;
    case Key::ShareView:
        clipboard_ = ShareCommand();
        clipboardSet_ = true;
        std::printf("%s\n%s\n", clipboard_.c_str(), ShareScriptLine().c_str());
        std::fflush(stdout);
        break;
    case Key::FullScreen:
        // Not fitted anew to the new size: the same centre at the same zoom.
        view_.fitted = false;
        fullScreenAsked_ = true;
        break;
    case Key::ScaleBar:
        scaleBarOn_ = !scaleBarOn_;
        break;
    case Key::Navigator:
        navigatorOn_ = !navigatorOn_;
        break;
    case Key::SaveFrame:
        // Read back from the next frame: between frames the window's
        // buffer holds nothing that can be trusted.
        saveAsked_ = true;
        break;
    case Key::Quit:
        return false;
    }
    return true;
}

std::string Interactive::ShareCommand() const
{
    double x, y;
    ImagePoint(view_, shownW_, shownH_, winW_ / 2.0, winH_ / 2.0, &x, &y);
    std::string c = "quorl-view --snapshot view.png --size " + std::to_string(winW_) + "x" +
                    std::to_string(winH_);
    // A fitted view is handed to the library as a size, not a zoom (its
    // pixels differ in the last bit of a few): the snapshot fits it the same
    // way when it is given no zoom.
    if (!view_.fitted)
        c += " --zoom " + Exact(view_.zoom) + " --at " + Exact(x) + "," + Exact(y);
    c += " --rotate " + Exact(view_.angle);
    if (view_.alpha != 255)
        c += " --alpha " + std::to_string(view_.alpha);
    // The generated image is made again at its size.
    if (path_.empty())
        c += " --default-size " + std::to_string(width_) + "x" + std::to_string(height_);
    else
        c += " " + ShellWord(path_);
    return c;
}

std::string Interactive::ShareScriptLine() const
{
    double x, y;
    ImagePoint(view_, shownW_, shownH_, winW_ / 2.0, winH_ / 2.0, &x, &y);
    return "view " + Exact(view_.zoom) + " " + Exact(x) + " " + Exact(y) + " " + Exact(view_.angle);
}

bool Interactive::TakeFullScreenRequest()
{
    const bool asked = fullScreenAsked_;
    fullScreenAsked_ = false;
    return asked;
}

bool Interactive::TakeClipboard(std::string* text)
{
    if (!clipboardSet_)
        return false;
    clipboardSet_ = false;
    *text = clipboard_;
    return true;
}

void Interactive::SaveShownFrame()
{
    saveAsked_ = false;
    namespace fs = std::filesystem;
    const fs::path dir = frameDir_.empty() ? fs::path() : fs::u8path(frameDir_);
    fs::path file;
    for (int n = 1; n <= kMaxSavedFrames && file.empty(); ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "quorl-view-%04d.png", n);
        std::error_code ec;
        if (!fs::exists(dir / name, ec) && !ec)
            file = dir / name;
    }
    if (file.empty()) {
        std::fprintf(stderr,
                     "quorl-view: no free name for the frame: quorl-view-0001.png to "
                     "quorl-view-%04d.png are all taken\n",
                     kMaxSavedFrames);
        return;
    }
    std::vector<std::uint8_t> px(std::size_t(winW_) * winH_ * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, winW_, winH_, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    const std::string path = file.u8string();
    if (!WritePng(path, winW_, winH_, px)) {
        std::fprintf(stderr, "quorl-view: cannot write '%s'\n", path.c_str());
        return;
    }
    savedFrame_ = path;
    std::printf("%s\n", path.c_str());
    std::fflush(stdout);
}

void Interactive::Hover(double x, double y)
{
    hovering_ = std::isfinite(x) && std::isfinite(y);
    hoverX_ = x;
    hoverY_ = y;
}

double Interactive::nextFrameIn() const
{
    if (player_ && !playDone_)
        return 0.0;
    if (wantsFrame())
        return 0.01;
    return lastTiles_.readAheadIn > 0 ? lastTiles_.readAheadIn : -1.0;
}

void Interactive::SetScript(Script script)
{
    player_ = std::make_unique<Player>(std::move(script));
    acting_ = false;
    playDone_ = false;
    playStatus_ = 0;
}

bool Interactive::TakeSizeRequest(int* w, int* h)
{
    if (!sizeAsked_)
        return false;
    sizeAsked_ = false;
    *w = wantW_;
    *h = wantH_;
    return true;
}

void Interactive::PlayFrame()
{
    const double t0 = Now();
    if (!acting_) {
        int w = winW_, h = winH_;
        action_ = player_->Step(&view_, &w, &h, shownW_, shownH_);
        if (action_.kind == PlayAction::Kind::Done) {
            FinishPlay();
            return;
        }
        actionStart_ = t0;
        acting_ = action_.kind == PlayAction::Kind::Settle;
        if (w != winW_ || h != winH_) {
            wantW_ = w;
            wantH_ = h;
            sizeAsked_ = true;
        }
    }
    // A size asked for: nothing is drawn until the shell brings it.
    if (wantW_ > 0 && (winW_ != wantW_ || winH_ != wantH_)) {
        if (t0 - actionStart_ > 5.0) {
            std::fprintf(stderr,
                         "quorl-view: script line %d: the window could not be made %d x %d\n",
                         player_->line(), wantW_, wantH_);
            playStatus_ = 1;
            FinishPlay();
        }
        return;
    }
    wantW_ = wantH_ = 0;
    const std::uint64_t uploads = picture_.uploads();
    Draw();
    glFinish();
    const double t1 = Now();
    if (firstFrame_ < 0.0) {
        firstFrame_ = t1 - openedAt_;
        firstFrameAt_ = t1 - StartedAt();
    }
    const bool standIns = lastTiles_.standIns || lastTiles_.holes;
    const bool uploaded = picture_.uploads() != uploads;
    playStats_.AddFrame(t1 - t0, standIns, action_.moving, uploaded);
    if (action_.kind == PlayAction::Kind::Settle) {
        const bool settled = lastTiles_.complete() || lastTiles_.settled();
        if (settled || t1 - actionStart_ > kSettleSeconds) {
            if (!settled)
                std::fprintf(stderr,
                             "quorl-view: script line %d: %zu tiles still missing after %.0f s\n",
                             player_->line(), lastTiles_.missing, kSettleSeconds);
            // As a snapshot of it would end (the frame said why).
            else if (lastTiles_.blank() && playStatus_ == 0)
                playStatus_ = int(LoadError::Corrupt);
            settles_.push_back(t1 - actionStart_);
            player_->Settled();
            acting_ = false;
        } else {
            // Between the frames of a settle: woken by the next tile.
            picture_.WaitForTiles(0.005);
        }
    } else if (action_.kind == PlayAction::Kind::Snap) {
        std::vector<std::uint8_t> px(std::size_t(winW_) * winH_ * 4);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, winW_, winH_, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
        if (!WritePng(action_.path, winW_, winH_, px)) {
            std::fprintf(stderr, "quorl-view: script line %d: cannot write '%s'\n", player_->line(),
                         action_.path.c_str());
            playStatus_ = 1;
        }
    }
}

void Interactive::FinishPlay()
{
    playDone_ = true;
    if (const TileScene* tiles = picture_.tiles()) {
        const TileScene::Stats st = tiles->stats();
        playStats_.tilesLoaded = st.workers.loaded;
        playStats_.uploads = st.residency.uploads;
        playStats_.evictions = st.residency.evictions;
        playStats_.peakTextureBytes = st.residency.peakBytes;
    }
    std::printf("%s\n", playStats_.Summary().c_str());
    std::vector<double> s = settles_;
    std::sort(s.begin(), s.end());
    auto rank = [&s](double share) {
        const std::size_t k = std::size_t(std::ceil(share * double(s.size())));
        return s[std::min(s.size() - 1, k > 0 ? k - 1 : 0)] * 1e3;
    };
    if (!s.empty())
        std::printf("play: first frame %.0f ms after opening (%.0f ms after start), %zu settles, "
                    "ms median %.0f p95 %.0f max %.0f\n",
                    firstFrame_ * 1e3, firstFrameAt_ * 1e3, s.size(), rank(0.5), rank(0.95),
                    s.back() * 1e3);
    else
        std::printf("play: first frame %.0f ms after opening (%.0f ms after start)\n",
                    firstFrame_ * 1e3, firstFrameAt_ * 1e3);
    const std::string moving = playStats_.MovingSummary();
    if (!moving.empty())
        std::printf("%s\n", moving.c_str());
    std::fflush(stdout);
}

void Interactive::SayWhatTheViewLacks()
{
    // Once as a view settles into either state, not every frame: a pan
    // within it says nothing more, one out of it and back says it again.
    const TileFrameInfo& f = lastTiles_;
    if (!f.blank()) {
        blankSaid_ = false;
    } else if (f.settled() && !blankSaid_) {
        std::fprintf(
            stderr, "quorl-view: %s\n",
            BlankViewMessage(picture_.tiles() ? picture_.tiles()->stats().residency.failures : 0)
                .c_str());
        blankSaid_ = true;
    }
    if (!f.overBudget) {
        overBudgetSaid_ = false;
    } else if (f.settled() && f.missing > 0 && !overBudgetSaid_) {
        std::fprintf(stderr, "quorl-view: %s\n",
                     OverBudgetNote(f, tileSettings_.budgetBytes).c_str());
        overBudgetSaid_ = true;
    }
}

void Interactive::Draw()
{
    // A script draws its own frames (each through this once more), from
    // the first frame after the image is in.
    if (player_ && !playDone_ && !inPlayFrame_ && !loading_) {
        inPlayFrame_ = true;
        PlayFrame();
        inPlayFrame_ = false;
        return;
    }
    if (loading_) {
        // The rows not uploaded yet hold blocks without textures: the frame
        // ends at the stored image's last row in, wherever the view turns
        // it. The plane keeps the side of the first row. A frame pixel short
        // of it: a layer drawn shifted samples a little beyond where its
        // pixels lie.
        const double end = rowsShown_ - 1.0 / view_.zoom;
        double x0, y0, x1, y1, tx, ty;
        FramePoint(view_, width_, height_, 0.0, end, &x0, &y0);
        FramePoint(view_, width_, height_, width_, end, &x1, &y1);
        FramePoint(view_, width_, height_, 0.0, 0.0, &tx, &ty);
        double plane[4] = {y0 - y1, x1 - x0, 0.0, 0.0};
        plane[3] = -(plane[0] * x0 + plane[1] * y0);
        if (plane[0] * tx + plane[1] * ty + plane[3] < 0.0)
            for (double& k : plane)
                k = -k;
        if (end <= 0.0) {
            plane[0] = plane[1] = 0.0;
            plane[3] = -1.0; // nothing in yet
        }
        lastTiles_ = picture_.Draw({view_}, winW_, winH_, kBackground, -1, plane);
        readout_.clear();
        DrawAids();
        return;
    }
    lastTiles_ = picture_.Draw({view_}, winW_, winH_, kBackground);
    // Said once each, on the console; the last one stays in the title.
    for (const TileFailure& f : picture_.TakeFailures()) {
        std::fprintf(stderr, "quorl-view: %s\n", f.line().c_str());
        tileFailure_ = f.message;
    }
    SayWhatTheViewLacks();
    // The picture alone, as the shared command draws it.
    if (saveAsked_)
        SaveShownFrame();
    ReadOut();
    DrawAids();
}

void Interactive::ReadOut()
{
    readout_.clear();
    double ix, iy;
    const double fx = hoverX_, fy = winH_ - hoverY_; // y up
    if (!hovering_ || !ImagePoint(view_, shownW_, shownH_, fx, fy, &ix, &iy))
        return;
    // The colour as drawn (the host keeps no pixels: the textures hold
    // them); over the background where the image is translucent.
    unsigned char px[4] = {0, 0, 0, 0};
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(std::min(int(fx), winW_ - 1), std::min(int(fy), winH_ - 1), 1, 1, GL_RGBA,
                 GL_UNSIGNED_BYTE, px);
    char buf[96];
    std::snprintf(buf, sizeof buf, " - x %u, y %u: RGBA %u %u %u %u", unsigned(ix), unsigned(iy),
                  px[0], px[1], px[2], px[3]);
    readout_ = buf;
}

void Interactive::DrawAids()
{
    // A script's frames are the picture alone, as --snapshot draws it: its
    // snaps compare with those, and its timings with the goals'.
    if (player_ && !playDone_)
        return;
    SetUpFrame(winW_, winH_);
    const NavigatorBox box = navigator();
    if (box.valid) {
        BeginNavigator(box);
        picture_.DrawOverview(NavigatorView(box, orientation_), winW_, winH_);
        EndNavigator(box, NavigatorOutline(box, view_, shownW_, shownH_, winW_, winH_));
    }
    const ScaleBar bar = scaleBar();
    if (bar.valid)
        DrawScaleBar(bar, PlaceScaleBar(bar, winW_, winH_), winH_);
    if (helpShown_)
        DrawHelp(PlaceHelp(winW_, winH_), winW_, winH_);
}

std::string Interactive::Title(double fps) const
{
    const LevelMix mix = picture_.Mix(view_);
    std::string level = "level " + std::to_string(mix.coarser);
    if (mix.finer != mix.coarser)
        level = "levels " + std::to_string(mix.finer) + "+" + std::to_string(mix.coarser);
    const std::string name = name_.empty() ? "test image" : name_;
    char buf[400];
    std::snprintf(buf, sizeof buf, "%s - %u x %u - zoom %.1f%% - %s - turn %.0f - alpha %d",
                  name.c_str(), shownW_, shownH_, view_.zoom * 100.0, level.c_str(), view_.angle,
                  view_.alpha);
    std::string t = buf + readout_;
    if (loading_ && height_ > 0) {
        std::snprintf(buf, sizeof buf, " - loading %u%%",
                      unsigned(std::uint64_t(rowsIn_) * 100 / height_));
        t += buf;
    }
    if (picture_.heldWhole() && picture_.whole().finest() > 0 && !store_)
        t += " - full resolution does not fit";
    if (lastTiles_.missing > 0) {
        std::snprintf(buf, sizeof buf, " - %zu tiles loading", lastTiles_.missing);
        t += buf;
    }
    if (!tileFailure_.empty())
        t += " - " + tileFailure_;
    if (fps > 0.0) {
        std::snprintf(buf, sizeof buf, " - %.0f fps", fps);
        t += buf;
    }
    return t + " - quorl-view";
}

bool FrameRate::Framed()
{
    const double now = Now();
    const bool moving = now - last_ < 0.25;
    last_ = now;
    // The rate over the last half second or so.
    if (frames_ == 0 && start_ == 0.0)
        start_ = now;
    ++frames_;
    bool measured = false;
    if (now - start_ >= 0.5) {
        fps_ = frames_ / (now - start_);
        frames_ = 0;
        start_ = now;
        measured = true;
    }
    if (measured && moving) {
        shown_ = true;
        return true;
    }
    return !shown_;
}

bool FrameRate::Idle()
{
    if (!shown_ || Now() - last_ <= 0.5)
        return false;
    shown_ = false;
    return true;
}

} // namespace qview
