/*
 * Two command-line tasks built from libvips operations: one computes a position-coded picture and
 * saves it, the other measures how closely two image files agree. Each takes the raw argument
 * vector, starts libvips itself and returns an exit status: 0 for success, 1 for a failed
 * operation or comparison, 2 for bad usage. The operations mostly just link images together; the
 * pixels are computed when the final write or average pulls them through.
 */
#include "large.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <vips/vips.h>

namespace qcheck {

namespace {

int Fail(const char* what)
{
    std::fprintf(stderr, "%s: %s\n", what, vips_error_buffer());
    return 1;
}

} // namespace

int MakeImage(int argc, char** argv)
{
    if ((argc != 5 && argc != 6) || VIPS_INIT(argv[0]) != 0) {
        std::fprintf(stderr, "usage: --make-image OUT W H [noisy]\n");
        return 2;
    }
    // noisy: grain over everything, so that a JPEG decodes as slowly as a
    // photograph rather than a smooth gradient.
    const bool noisy = argc == 6 && std::string(argv[5]) == "noisy";
    const int w = std::atoi(argv[3]), h = std::atoi(argv[4]);
    VipsImage *xy = nullptr, *rg = nullptr, *sq = nullptr, *checker = nullptr, *blue = nullptr,
              *rgb = nullptr, *out = nullptr;
    // The coordinate image has two bands, x and y, so each array holds one factor per band. The
    // last column, x = w - 1, comes to just under 255.
    const double scale[2] = {255.0 / w, 255.0 / h}, zero[2] = {0.0, 0.0};
    const double block[2] = {1.0 / 512.0, 1.0 / 512.0};
    if (vips_xyz(&xy, w, h, nullptr) ||
        vips_linear(xy, &rg, scale, zero, 2, "uchar", TRUE, nullptr) ||
        vips_linear(xy, &sq, block, zero, 2, nullptr))
        return Fail("make");
    // Blue: 200 where floor(x / 512) + floor(y / 512) is odd, else 40.
    VipsImage *fl = nullptr, *sum = nullptr, *a = nullptr, *b = nullptr, *odd = nullptr;
    // Pixel (600, 100) has floors 1 and 0, sum 1, remainder 1, so blue is 160 + 40 = 200; (600,
    // 700) has sum 2, remainder 0 and blue 40.
    if (vips_floor(sq, &fl, nullptr) || vips_extract_band(fl, &a, 0, nullptr) ||
        vips_extract_band(fl, &b, 1, nullptr) || vips_add(a, b, &sum, nullptr) ||
        vips_remainder_const1(sum, &odd, 2.0, nullptr) ||
        vips_linear1(odd, &blue, 160.0, 40.0, "uchar", TRUE, nullptr))
        return Fail("checker");
    VipsImage* parts[2] = {rg, blue};
    if (vips_bandjoin(parts, &checker, 2, nullptr) ||
        vips_copy(checker, &rgb, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr))
        return Fail("join");
    out = rgb;
    VipsImage *grain = nullptr, *mixed = nullptr;
    if (noisy) {
        VipsImage* sum = nullptr;
        // The sum is floating point and can leave 0..255; the cast clips it, so 250 plus 24 is
        // stored as 255 and does not wrap.
        if (vips_gaussnoise(&grain, w, h, "sigma", 24.0, "mean", 0.0, nullptr) ||
            vips_add(rgb, grain, &sum, nullptr) ||
            vips_cast(sum, &mixed, VIPS_FORMAT_UCHAR, nullptr))
            return Fail("noise");
        g_object_unref(sum);
        out = mixed;
    }
    if (vips_image_write_to_file(out, argv[2], nullptr))
        return Fail("write");
    if (noisy) {
        g_object_unref(grain);
        g_object_unref(mixed);
    }
    for (VipsImage* i : {xy, rg, sq, fl, a, b, sum, odd, blue, checker, rgb})
        g_object_unref(i);
    return 0;
}

int CompareImages(int argc, char** argv)
{
    if (argc != 5 || VIPS_INIT(argv[0]) != 0) {
        std::fprintf(stderr, "usage: --compare A B MIN_DB\n");
        return 2;
    }
    VipsImage* in[2];
    VipsImage* blurred[2];
    for (int i = 0; i < 2; ++i) {
        VipsImage *img = vips_image_new_from_file(argv[2 + i], nullptr), *rgb = nullptr;
        if (!img || vips_extract_band(img, &rgb, 0, "n", 3, nullptr) ||
            vips_gaussblur(rgb, &blurred[i], 2.0, nullptr))
            return Fail(argv[2 + i]);
        in[i] = img;
        g_object_unref(rgb);
    }
    // Checked before subtracting, because libvips would pad the smaller image with zeros and still
    // give a number.
    if (vips_image_get_width(in[0]) != vips_image_get_width(in[1]) ||
        vips_image_get_height(in[0]) != vips_image_get_height(in[1])) {
        std::fprintf(stderr, "sizes differ\n");
        return 1;
    }
    VipsImage *d = nullptr, *sq = nullptr;
    double mean = 0.0;
    if (vips_subtract(blurred[0], blurred[1], &d, nullptr) || vips_multiply(d, d, &sq, nullptr) ||
        vips_avg(sq, &mean, nullptr))
        return Fail("compare");
    // A mean squared error of 6.5025 gives 65025 / 6.5025 = 10000, or 40 dB. The floor of 1e-10
    // keeps identical images at a finite value, about 148 dB.
    const double db = 10.0 * std::log10(255.0 * 255.0 / std::max(mean, 1e-10));
    const double want = std::atof(argv[4]);
    std::printf("%s vs %s: %.1f dB (want %.1f)\n", argv[2], argv[3], db, want);
    return db >= want ? 0 : 1;
}

} // namespace qcheck
