// Helpers for the large-image run (scripts/large-image.sh), on libvips.
#ifndef QUORL_VIEW_TESTS_LARGE_H
#define QUORL_VIEW_TESTS_LARGE_H

namespace qcheck {

// --make-image OUT W H: an image whose every region says where it is (red
// across, green down, blue a checkerboard of 512-pixel squares), written
// as it is computed, never held whole; the format follows OUT's suffix.
int MakeImage(int argc, char** argv);
// --compare A B MIN_DB: both images blurred (sigma 2) and compared as PSNR;
// fails below MIN_DB or when the sizes differ.
int CompareImages(int argc, char** argv);

} // namespace qcheck

#endif
