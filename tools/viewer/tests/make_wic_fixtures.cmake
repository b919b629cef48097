# Files for the Windows decoder's checks, made at test time by the native
# libvips tools (the cross-built checks cannot run libvips). Pixel (x, y) of
# the 37 x 29 image is, before the remainder by 256, R = 7x + y, G = 3x + 9y,
# B = 5x + 2y + 11, A = 255 - x - 2y; the checks compute the same.
# -DOUT=folder
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
find_program(VIPS vips REQUIRED)
function(v)
    execute_process(COMMAND ${VIPS} ${ARGN} WORKING_DIRECTORY ${OUT} RESULT_VARIABLE rc
        ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "vips ${ARGN}: ${err}")
    endif()
endfunction()
file(WRITE ${OUT}/m.mat "2 4\n7 1\n3 9\n5 2\n1 2\n")
v(xyz xy.v 37 29)
v(matrixload m.mat m.v)
v(recomb xy.v t.v m.v)
v(linear t.v u.v "1 1 1 -1" "0 0 11 255")
v(remainder_const u.v w.v 256)
v(cast w.v c.v uchar)
v(copy c.v rgba.v --interpretation srgb)
v(extract_band rgba.v rgb.v 0 --n 3)
v(extract_band rgba.v g.v 0)
v(copy g.v grey.v --interpretation b-w)
# 16 bits: v * 257, so the high byte is the 8-bit value.
v(linear rgba.v l16.v 257 0)
v(cast l16.v c16.v ushort)
v(copy c16.v rgba16.v --interpretation rgb16)
# CMYK with K = 0: each of C, M, Y is 255 minus R, G, B.
v(invert rgb.v inv.v)
v(bandjoin_const inv.v k.v 0)
v(copy k.v cmyk.v --interpretation cmyk)
# 64 colours, few enough for a palette to hold exactly: R = (x % 8) * 32,
# G = (y % 8) * 32, B = ((x + y) % 8) * 32.
file(WRITE ${OUT}/p.mat "2 3\n1 0\n0 1\n1 1\n")
v(matrixload p.mat p.v)
v(recomb xy.v pt.v p.v)
v(remainder_const pt.v pr.v 8)
v(linear pr.v ps.v 32 0 --uchar)
v(copy ps.v pal.v --interpretation srgb)

v(pngsave grey.v grey.png)
v(pngsave rgb.v rgb.png)
v(pngsave rgba.v rgba.png)
v(pngsave rgba16.v rgba16.png)
v(pngsave pal.v palette.png --palette --Q 100 --dither 0)
v(pngsave rgba.v interlaced.png --interlace)
v(jpegsave grey.v grey.jpg --Q 100)
v(jpegsave rgb.v rgb.jpg --Q 100)
v(jpegsave cmyk.v cmyk.jpg --Q 100)
v(tiffsave rgba.v none.tif)
v(tiffsave rgba.v lzw.tif --compression lzw)
v(tiffsave rgba.v deflate.tif --compression deflate)
v(tiffsave rgba.v tiled.tif --tile --tile-width 16 --tile-height 16)
v(tiffsave rgb.v jpeg.tif --compression jpeg)
# What a pixel measures: 4 a millimetre (written per centimetre), 300 an
# inch, and the same 4 in a tiled file.
v(tiffsave rgba.v res-cm.tif --xres 4 --yres 4)
v(tiffsave rgba.v res-in.tif --xres 11.811023622 --yres 11.811023622 --resunit inch)
v(tiffsave rgba.v res-tiled.tif --tile --tile-width 16 --tile-height 16 --xres 4 --yres 2)

# A tiled pyramid whose full-size pixels all differ, so that a region read
# from the wrong place shows: at (x, y) of 1001 x 701, R = x % 256,
# G = y % 256, B = x / 256 + 16 (y / 256), A = 192 + (x + 2y) % 64.
v(xyz pxy.v 1001 701)
v(remainder_const pxy.v plo.v 256)
v(boolean_const pxy.v phi.v rshift 8)
file(WRITE ${OUT}/pb.mat "2 1\n1 16\n")
v(matrixload pb.mat pb.v)
v(recomb phi.v pbr.v pb.v)
file(WRITE ${OUT}/pa.mat "2 1\n1 2\n")
v(matrixload pa.mat pa.v)
v(recomb pxy.v par.v pa.v)
v(remainder_const par.v pam.v 64)
v(linear pam.v pal.v 1 192)
v(bandjoin "plo.v pbr.v pal.v" pj.v)
v(cast pj.v pc.v uchar)
v(copy pc.v pyr.v --interpretation srgb)
v(tiffsave pyr.v pyramid.tif --tile --pyramid --tile-width 256 --tile-height 256
    --compression deflate)
file(GLOB _scratch ${OUT}/*.v ${OUT}/*.mat)
file(REMOVE ${_scratch})
