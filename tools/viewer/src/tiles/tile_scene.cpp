#include "tiles/tile_scene.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "drawing/clock.h"
#include "drawing/frame.h"
#include "system_gl.h"

namespace qview {

namespace {

unsigned int WorkerCount(unsigned int asked, bool farReads)
{
    if (asked > 0)
        return asked;
    // A far read mostly waits for its answer: as many as the requests a
    // server takes at once (16 streams over HTTP/2) and a few more, so
    // that none of them idles while a read decodes.
    if (farReads)
        return 24;
    // Reads are mostly decoding: a thread per core, but past a few the
    // file's own locks and the upload time per frame are the limit.
    const unsigned int hw = std::thread::hardware_concurrency();
    return std::clamp(hw, 2u, 8u);
}

Point Centre(const std::vector<Point>& polygon)
{
    Point c;
    for (const Point& p : polygon) {
        c.x += p.x;
        c.y += p.y;
    }
    if (!polygon.empty()) {
        c.x /= double(polygon.size());
        c.y /= double(polygon.size());
    }
    return c;
}

// The convex hull of `points`, anticlockwise in x right, y up terms.
std::vector<Point> Hull(std::vector<Point> points)
{
    std::sort(points.begin(), points.end(),
              [](const Point& a, const Point& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
    if (points.size() < 3)
        return points;
    const auto cross = [](const Point& o, const Point& a, const Point& b) {
        return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
    };
    std::vector<Point> hull(2 * points.size());
    std::size_t k = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        while (k >= 2 && cross(hull[k - 2], hull[k - 1], points[i]) <= 0)
            --k;
        hull[k++] = points[i];
    }
    for (std::size_t i = points.size() - 1, lower = k + 1; i-- > 0;) {
        while (k >= lower && cross(hull[k - 2], hull[k - 1], points[i]) <= 0)
            --k;
        hull[k++] = points[i];
    }
    hull.resize(k - 1);
    return hull;
}

// The tiles of `keys` once each (sorted), and the texture bytes they take.
std::vector<TileKey> EachOnce(std::vector<TileKey> keys, const TileGrid& grid, std::uint64_t* bytes)
{
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    *bytes = 0;
    for (const TileKey& k : keys) {
        const TileRect b = grid.bounds(k);
        *bytes += TileTextureBytes(b.w, b.h);
    }
    return keys;
}

} // namespace

TileScene::TileScene(std::unique_ptr<TileSource> source, const TileSceneSettings& settings,
                     TextureOps ops)
    : source_(std::move(source)), grid_(TileGrid::Of(*source_)), settings_(settings),
      requests_(grid_)
{
    residency_ = std::make_unique<TileResidency>(grid_, settings_.budgetBytes, std::move(ops), Now);
    workers_ = std::make_unique<TileWorkers>(*source_, requests_,
                                             WorkerCount(settings_.threads, source_->farReads()));
}

TileScene::~TileScene()
{
    // The workers go first: a read in progress finishes into a buffer
    // nobody uploads, and then the textures are given back.
    workers_.reset();
    residency_.reset();
}

bool TileScene::Prime(double seconds, double firstZoom)
{
    std::vector<TileKey> pinned = residency_->PinnedTiles(), waited = pinned;
    if (firstZoom > 0.0 && residency_->pinnedFrom() < grid_.levels()) {
        unsigned int first = residency_->pinnedFrom();
        for (unsigned int n = grid_.levels(); n-- > residency_->pinnedFrom();)
            if (4.0 * grid_.level(n).width >= firstZoom * width()) {
                first = n;
                break;
            }
        waited.clear();
        for (const TileKey& k : pinned)
            if (k.level == first)
                waited.push_back(k);
    }
    const AreaRect all = {0, 0, double(width()), double(height())};
    const Point centre{(all.x0 + all.x1) / 2, (all.y0 + all.y1) / 2};
    // Replace orders by level: the first frame's go in front of the rest.
    std::vector<TileKey> front, rest;
    for (const TileKey& k : residency_->Missing(pinned))
        (std::find(waited.begin(), waited.end(), k) != waited.end() ? front : rest).push_back(k);
    requests_.Replace(front, centre, rest, centre);
    const double end = Now() + seconds;
    for (;;) {
        Upload(0.05);
        bool done = true;
        for (const TileKey& k : waited) {
            if (residency_->failed(k))
                return false;
            done = done && residency_->resident(k);
        }
        if (done)
            return true;
        if (Now() >= end)
            return false;
        WaitForTiles(std::max(0.0, std::min(0.01, end - Now())));
    }
}

LevelMix TileScene::Mix(const View& v, int pinned) const
{
    const int levels = int(grid_.levels());
    if (pinned >= levels)
        pinned = levels - 1;
    // Cross-fading shows the coarser level through the finer one unless
    // both hide what lies under them.
    return ChooseLevels(v.zoom, grid_.octaves(), source_->opaque() && v.alpha >= 255, pinned);
}

std::vector<TileLayer> TileScene::Layers(const View& v, const LevelMix& mix,
                                         const std::vector<std::vector<TileKey>>& covering,
                                         TileFrameInfo* info)
{
    const bool opaque = source_->opaque();
    static const std::vector<TileKey> none;
    const auto levelKeys = [&](int m) -> const std::vector<TileKey>& {
        const std::size_t i = std::size_t(m - mix.finer);
        return m >= mix.finer && i < covering.size() ? covering[i] : none;
    };
    const std::vector<TileKey>& fine = levelKeys(mix.finer);
    const std::vector<TileKey>& coarse = mix.coarser != mix.finer ? levelKeys(mix.coarser) : none;
    std::vector<TileLayer> layers;
    // Every wanted tile of `keys`, or what stands in for it; the areas of
    // those with neither go to `bare`.
    auto covered = [&](const std::vector<TileKey>& keys, std::vector<AreaRect>* bare) {
        std::vector<TilePiece> pieces;
        for (const TileKey& k : keys) {
            std::vector<TilePiece> c = residency_->Cover(k);
            if (!residency_->resident(k)) {
                info->missing += residency_->failed(k) ? 0 : 1;
                if (c.empty()) {
                    info->holes = true;
                    if (bare)
                        bare->push_back(grid_.area(k));
                } else {
                    info->standIns = true;
                }
            }
            pieces.insert(pieces.end(), c.begin(), c.end());
        }
        return pieces;
    };
    // Only the wanted tiles that are there: where one is not, what was drawn
    // before shows (the coarser level, or the same level's first draw).
    auto own = [&](const std::vector<TileKey>& keys) {
        std::vector<TilePiece> pieces;
        TilePiece p;
        for (const TileKey& k : keys)
            if (residency_->Whole(k, &p))
                pieces.push_back(p);
        return pieces;
    };
    info->wanted += coarse.size() + fine.size();
    const bool fade = mix.finer != mix.coarser;
    if (!fade && (!opaque || v.alpha < 255)) {
        // What is under a translucent layer shows through it, so a stand-in
        // may cover only the missing tile's part, and a clipped part's edges
        // do not meet its neighbours' exactly when turned. Instead the whole
        // view is drawn from the finest level whose tiles are all in, each
        // tile whole: the coarsest levels always are.
        for (const TileKey& k : fine)
            if (!residency_->resident(k) && !residency_->failed(k))
                ++info->missing;
        for (unsigned int m = unsigned(mix.finer); m < grid_.levels(); ++m) {
            const std::vector<TileKey>& keys = levelKeys(int(m));
            std::vector<TilePiece> pieces;
            bool whole = true;
            for (const TileKey& k : keys) {
                TilePiece p;
                if (!residency_->Whole(k, &p)) {
                    whole = false;
                    break;
                }
                pieces.push_back(p);
            }
            if (!whole)
                continue;
            info->standIns = info->standIns || m != unsigned(mix.finer);
            TileLayer layer;
            layer.pieces = std::move(pieces);
            layer.alpha = v.alpha;
            layer.opaqueTexels = opaque;
            layers.push_back(std::move(layer));
            return layers;
        }
        info->holes = true;
        return layers;
    }
    if (fade) {
        std::vector<AreaRect> bare;
        TileLayer base;
        base.pieces = covered(coarse, &bare);
        base.alpha = v.alpha;
        base.opaqueTexels = opaque;
        // Where the coarser level cannot show (failed, with nothing coarser
        // in), the finer one's share would blend over the background,
        // dimmed: there it is drawn whole first, under the coarser level,
        // and its shares blend over itself.
        TileLayer alone;
        alone.alpha = v.alpha;
        alone.opaqueTexels = opaque;
        constexpr double kEdge = 1e-6; // level-0 pixels: less is a rounding error
        for (const TileKey& k : fine) {
            const AreaRect a = grid_.area(k);
            TilePiece p;
            if (std::any_of(bare.begin(), bare.end(),
                            [&a](const AreaRect& b) {
                                return std::min(a.x1, b.x1) - std::max(a.x0, b.x0) > kEdge &&
                                       std::min(a.y1, b.y1) - std::max(a.y0, b.y0) > kEdge;
                            }) &&
                residency_->Whole(k, &p))
                alone.pieces.push_back(p);
        }
        if (!alone.pieces.empty())
            layers.push_back(std::move(alone));
        layers.push_back(std::move(base));
        for (const TileKey& k : fine)
            if (!residency_->resident(k) && !residency_->failed(k)) {
                ++info->missing;
                info->standIns = true;
            }
    }
    for (int i = 0; i < mix.finerDraws; ++i) {
        const FinerDrawPlacement d = FinerDraw(mix, i);
        TileLayer layer;
        layer.pieces = (fade || i > 0) ? own(fine) : covered(fine, nullptr);
        layer.alpha = int(std::lround(v.alpha * d.alpha));
        layer.dx = d.dx;
        layer.dy = d.dy;
        layer.opaqueTexels = opaque;
        layers.push_back(std::move(layer));
    }
    return layers;
}

std::vector<TileKey> TileScene::Fitting(std::vector<TileKey>& wanted, Point centre,
                                        TileFrameInfo* info) const
{
    std::uint64_t bytes = 0;
    const std::vector<TileKey> all = EachOnce(wanted, grid_, &bytes);
    if (bytes <= residency_->budget())
        return wanted;
    info->overBudget = true;
    // In the order the workers take them: coarse first, then nearest the
    // centre. What fits is read; the rest stays missing, a coarser tile in
    // its place.
    std::vector<std::pair<double, TileKey>> ranked;
    ranked.reserve(all.size());
    for (const TileKey& k : all) {
        const AreaRect a = grid_.area(k);
        const double dx = (a.x0 + a.x1) / 2 - centre.x, dy = (a.y0 + a.y1) / 2 - centre.y;
        ranked.push_back({dx * dx + dy * dy, k});
    }
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        if (a.second.level != b.second.level)
            return a.second.level > b.second.level;
        if (a.first != b.first)
            return a.first < b.first;
        return a.second < b.second;
    });
    wanted.clear();
    std::vector<TileKey> fits;
    bytes = 0;
    for (const auto& r : ranked) {
        const TileRect b = grid_.bounds(r.second);
        bytes += TileTextureBytes(b.w, b.h);
        if (bytes <= residency_->budget())
            fits.push_back(r.second);
        wanted.push_back(r.second);
    }
    return fits;
}

Point TileScene::Lead(const View& v, const std::vector<Point>& visible, int frameW, int frameH)
{
    const Point centre = Centre(visible);
    // Level-0 pixels a frame of the view spans along its longer side: a
    // step longer than that is a jump, not a pan.
    const double span = std::max(frameW, frameH) / v.zoom;
    const bool panned = drawn_ && v.zoom == last_.zoom && v.angle == last_.angle &&
                        v.orientation == last_.orientation;
    const Point step{centre.x - lastCentre_.x, centre.y - lastCentre_.y};
    if (panned && std::hypot(step.x, step.y) <= span) {
        // A few frames: a drag's steps come as the pointer's events do,
        // unevenly, and a frame drawn between two of them has none.
        constexpr std::size_t kSteps = 3;
        steps_.push_back(step);
        if (steps_.size() > kSteps)
            steps_.erase(steps_.begin());
    } else {
        steps_.clear();
    }
    drawn_ = true;
    last_ = v;
    lastCentre_ = centre;
    Point lead;
    for (const Point& s : steps_) {
        lead.x += s.x;
        lead.y += s.y;
    }
    if (steps_.empty() || !(settings_.aheadFrames > 0))
        return {};
    lead.x *= settings_.aheadFrames / double(steps_.size());
    lead.y *= settings_.aheadFrames / double(steps_.size());
    const double length = std::hypot(lead.x, lead.y), most = 2 * span;
    if (!std::isfinite(length))
        return {};
    if (length > most) {
        lead.x *= most / length;
        lead.y *= most / length;
    }
    return lead;
}

std::vector<TileKey> TileScene::Ahead(const View& v, const LevelMix& mix,
                                      const std::vector<TileKey>& wanted, Point lead, int frameW,
                                      int frameH) const
{
    const std::vector<Point> margin =
        VisiblePolygon(v, width(), height(), frameW, frameH, settings_.aheadPixels);
    // The view's whole way there: the margin and where the lead takes it,
    // and everything between.
    std::vector<Point> way = margin;
    for (const Point& p : margin)
        way.push_back({p.x + lead.x, p.y + lead.y});
    const bool moving = lead.x != 0 || lead.y != 0;
    for (const std::vector<Point>& area :
         {moving ? Hull(way) : margin, moving ? margin : std::vector<Point>{}}) {
        if (area.empty())
            break;
        const std::vector<TileKey> ahead = WantedTiles(grid_, area, unsigned(mix.finer));
        // Only while the budget holds the view and the tiles ahead twice
        // over: a budget the view itself nearly fills would have them evict
        // each other, read again and again. The grown polygon holds the
        // view's own tiles, so each tile counts once.
        std::vector<TileKey> all = wanted;
        all.insert(all.end(), ahead.begin(), ahead.end());
        std::uint64_t bytes = 0;
        EachOnce(std::move(all), grid_, &bytes);
        if (bytes <= residency_->budget() / 2)
            return residency_->Missing(ahead);
    }
    return {};
}

// Far reads' stand-in level: this many levels coarser than the view's
// (about a sixteenth of its tiles, often a single round of requests).
constexpr std::size_t kFarStandIn = 2;

TileFrameInfo TileScene::Draw(const std::vector<View>& views, int frameW, int frameH,
                              const std::uint8_t background[3], int pinned)
{
    TileFrameInfo info;
    struct Planned {
        View view;
        TilePlacement placement;
        LevelMix mix;
        std::vector<std::vector<TileKey>> covering; // from mix.finer
        bool first = false;                         // the first view: the one read ahead for
    };
    std::vector<Planned> plans;
    std::vector<TileKey> wanted = residency_->PinnedTiles();
    Point centre{width() / 2.0, height() / 2.0}, lead;
    for (std::size_t i = 0; i < views.size(); ++i) {
        const View& v = views[i];
        Planned p;
        p.view = v;
        p.mix = Mix(v, pinned);
        p.placement = PlaceTiles(v, grid_, unsigned(p.mix.finer), frameW, frameH);
        if (!p.placement.valid)
            continue;
        const std::vector<Point> visible = VisiblePolygon(v, width(), height(), frameW, frameH);
        if (i == 0) {
            centre = Centre(visible);
            lead = Lead(v, visible, frameW, frameH);
        }
        // Every level from the finer one: what the frame wants (coarsest
        // first) and what a translucent view falls back to. Far reads: the
        // view's levels and one stand-in level (the pinned ones are asked
        // for anyway).
        p.covering = CoveringLevels(grid_, visible, unsigned(p.mix.finer));
        for (std::size_t k = p.covering.size(); k-- > 0;) {
            const unsigned int n = unsigned(p.mix.finer) + unsigned(k);
            if (source_->farReads() && k != 0 && k != kFarStandIn && int(n) != p.mix.coarser)
                continue;
            wanted.insert(wanted.end(), p.covering[k].begin(), p.covering[k].end());
        }
        p.first = i == 0;
        plans.push_back(std::move(p));
    }
    // What this frame wants counts as drawn, drawn or not (a translucent
    // view draws only the finest level that is complete): the tiles read
    // ahead make room by evicting others, never these.
    const std::vector<TileKey> asked = Fitting(wanted, centre, &info);
    if (info.overBudget) {
        // The least wanted drawn longest ago: they make room first.
        for (auto k = wanted.rbegin(); k != wanted.rend(); ++k)
            residency_->lookup(*k);
    } else {
        for (const TileKey& k : wanted)
            residency_->lookup(k);
    }
    if (source_->failuresPass()) {
        const std::set<TileKey> now(wanted.begin(), wanted.end());
        residency_->ForgetFailures(now);
        requests_.ForgetFailures(now);
    }
    std::vector<TileKey> missing = residency_->Missing(asked);
    const bool inView = !missing.empty();
    // The tiles ahead once nothing in view is missing (they would take the
    // workers' time and the frames' uploads from the view's own, a settle's
    // among them), but those of a pan's way all along: behind a fling they
    // would never catch up. They still come after the view's own, the
    // nearest to where it is going first.
    const bool moving = lead.x != 0 || lead.y != 0;
    // Over a network the ring around a still view waits for the view to
    // stay a moment (TileSceneSettings::farLingerSeconds).
    bool linger = false;
    if (!plans.empty()) {
        const View& v = plans[0].view;
        const double now = Now();
        if (inView || v.zoom != lastView_.zoom || v.angle != lastView_.angle ||
            v.cx != lastView_.cx || v.cy != lastView_.cy)
            stillSince_ = now;
        lastView_ = v;
        const double left = settings_.farLingerSeconds - (now - stillSince_);
        if (source_->farReads() && !moving && left > 0) {
            linger = true;
            info.readAheadIn = left;
        }
    }
    std::vector<TileKey> next;
    if ((!inView || moving) && !linger && !plans.empty() && plans[0].first &&
        settings_.aheadPixels > 0)
        next = Ahead(plans[0].view, plans[0].mix, wanted, lead, frameW, frameH);
    requests_.Replace(missing, centre, next, Point{centre.x + lead.x / 2, centre.y + lead.y / 2});
    const std::uint64_t evicted = residency_->stats().evictions;
    Upload(inView ? settings_.uploadSeconds : settings_.uploadSeconds / 3);
    // llvmpipe frees a deleted texture's memory only when what was drawn
    // with it has been flushed: frames with no swap between them (a
    // snapshot settling) would otherwise keep every evicted tile.
    if (residency_->stats().evictions != evicted)
        glFlush();
    info.pending = residency_->Missing(asked).size();

    glViewport(0, 0, frameW, frameH);
    glClearColor(background[0] / 255.0f, background[1] / 255.0f, background[2] / 255.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    for (std::size_t i = 0; i < plans.size(); ++i) {
        Planned& p = plans[i];
        const std::vector<TileLayer> layers = Layers(p.view, p.mix, p.covering, &info);
        SetUpTileFrame(p.placement);
        for (const TileLayer& l : layers) {
            info.draws += DrawTileLayer(p.placement, grid_, l);
            Shown(l);
        }
        if (i == 0)
            info.mix = p.mix;
    }
    SetUpFrame(frameW, frameH);
    return info;
}

void TileScene::WaitForTiles(double seconds)
{
    const double end = Now() + seconds;
    while (workers_->finished() == 0 && Now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TileScene::Stats TileScene::stats() const
{
    return {workers_->stats(), residency_->stats()};
}

void TileScene::Upload(double seconds)
{
    residency_->Upload(
        [this](FinishedTile* t) {
            if (!workers_->Pop(t))
                return false;
            // The residency keeps the first failure of a tile only.
            if (!t->ok() && grid_.valid(t->key) && !residency_->resident(t->key) &&
                !residency_->failed(t->key))
                failedKeys_.push_back(t->key);
            return true;
        },
        seconds);
}

std::vector<TileFailure> TileScene::TakeFailures()
{
    const std::vector<std::string>& all = residency_->failures();
    std::vector<TileFailure> out;
    for (; failuresTaken_ < all.size() && failuresTaken_ < failedKeys_.size(); ++failuresTaken_) {
        TileFailure f;
        f.message = all[failuresTaken_];
        // The nearest coarser level all in over it, as a frame would draw.
        f.standIn = !residency_->Cover(failedKeys_[failuresTaken_]).empty();
        out.push_back(std::move(f));
    }
    return out;
}

std::string TileFailure::line() const
{
    return message + (standIn ? " (a coarser level shows there)" : " (nothing stands in there)");
}

std::string BlankViewMessage(std::uint64_t failures)
{
    return "no tile this view needs could be read (" + std::to_string(failures) +
           " failed, none coarser stands in): the file is damaged";
}

std::string OverBudgetNote(const TileFrameInfo& info, std::uint64_t budgetBytes)
{
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "note: this view needs more than --texture-budget (%.0f MiB) holds: %zu of its "
                  "%zu tiles are not drawn; coarser ones stand in",
                  double(budgetBytes) / (1024.0 * 1024.0), info.missing, info.wanted);
    return buf;
}

FrameVerdict JudgeFrame(const TileFrameInfo& info, double waited, std::uint64_t failures,
                        std::uint64_t budgetBytes, bool refused)
{
    FrameVerdict v;
    char buf[200];
    if (info.blank() && info.settled()) {
        v.status = int(LoadError::Corrupt);
        v.message = BlankViewMessage(failures);
    } else if (info.blank()) {
        // Not shown to be damaged (its reads may only be slow), but a
        // picture of the background is no picture of the file.
        std::snprintf(buf, sizeof buf,
                      "none of the %zu tiles this view wants came in %.0f s: nothing drawn",
                      info.wanted, waited);
        v.status = 1;
        v.message = buf;
    } else if (info.overBudget && info.missing > 0) {
        v.message = OverBudgetNote(info, budgetBytes);
    } else if (info.missing > 0) {
        std::snprintf(buf, sizeof buf,
                      "note: %zu of the %zu tiles this view wants were not drawn after %.0f s%s; "
                      "coarser ones stand in",
                      info.missing, info.wanted, waited,
                      refused ? " (they do not fit in --texture-budget)" : "");
        v.message = buf;
    } else if (info.holes) {
        v.message = "note: tiles of this view failed and no coarser level stands in for them: "
                    "the background shows there";
    }
    return v;
}

void TileScene::Shown(const TileLayer& layer)
{
    for (const TilePiece& p : layer.pieces)
        if (residency_->FirstShown(p.key)) {
            const TileRect b = grid_.bounds(p.key);
            source_->Shown(p.key.level, b.x, b.y, b.w, b.h);
        }
}

std::size_t TileScene::DrawOverview(const View& v, int frameW, int frameH)
{
    // The coarsest pinned level with at least a texel a frame pixel: a
    // coarser one blurs, a much finer one aliases without mipmaps.
    unsigned int level = grid_.levels();
    for (unsigned int n = grid_.levels(); n-- > residency_->pinnedFrom();) {
        level = n;
        if (double(grid_.level(n).width) >= v.zoom * width())
            break;
    }
    for (; level < grid_.levels(); ++level) {
        TileLayer layer;
        layer.alpha = v.alpha;
        layer.opaqueTexels = source_->opaque();
        bool whole = true;
        for (unsigned int r = 0; r < grid_.rows(level) && whole; ++r)
            for (unsigned int c = 0; c < grid_.columns(level) && whole; ++c) {
                TilePiece p;
                whole = residency_->Whole({level, c, r}, &p);
                layer.pieces.push_back(p);
            }
        if (!whole)
            continue;
        const TilePlacement placement = PlaceTiles(v, grid_, level, frameW, frameH);
        if (!placement.valid)
            return 0;
        SetUpTileFrame(placement);
        const std::size_t drawn = DrawTileLayer(placement, grid_, layer);
        Shown(layer);
        SetUpFrame(frameW, frameH);
        return drawn;
    }
    return 0;
}

} // namespace qview
