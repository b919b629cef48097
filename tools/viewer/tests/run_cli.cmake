# quorl-view's answers to what a user may get wrong, and --info: each case is
# a command line, the exit status it must give and a pattern its output must
# contain. Variables: VIEWER, DATA.
file(MAKE_DIRECTORY cli-folder.png)
file(WRITE cli-corrupt.png "not an image at all")
function(expect code pattern)
    execute_process(COMMAND ${VIEWER} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out
        ERROR_VARIABLE err)
    set(all "${out}${err}")
    if(NOT rc EQUAL code OR NOT all MATCHES "${pattern}")
        message(SEND_ERROR "quorl-view ${ARGN}: exit ${rc} (want ${code}), output:\n${all}"
                           "(want /${pattern}/)")
    endif()
endfunction()

expect(0 "usage:" --help)
expect(2 "unknown option --frobnicate" --frobnicate)
# Without --size a snapshot takes the image's size, scaled to fit 2048 x 2048.
expect(0 "frame +300 x 200," --snapshot cli-small.png --default-size 300x200)
expect(0 "frame +2048 x 410," --snapshot cli-wide.png --default-size 5000x1000)
expect(2 "unknown option" --snapshot x.png --frobnicate)
expect(2 "--alpha wants 0 to 255" --snapshot x.png --size 8x8 --alpha 300)
expect(2 "--size wants WxH" --snapshot x.png --size 0x8)
expect(2 "one image at most" --snapshot x.png --size 8x8 a.png b.png)
expect(3 "'cli-missing.png': no such file" --snapshot x.png --size 8x8 cli-missing.png)
expect(3 "no such file" --info cli-missing.png)
expect(4 "'cli-folder.png': cannot read" --snapshot x.png --size 8x8 cli-folder.png)
expect(5 "'cli-corrupt.png': not a PNG, JPEG" --snapshot x.png --size 8x8 cli-corrupt.png)
expect(5 "not a PNG" --info cli-corrupt.png)
# --zoom takes the window's zoom range, both ends included; outside it, or
# not a finite number, it is refused rather than quietly drawn at another zoom.
foreach(zoom 0 -3 0.00009 10000.5 1e5 inf -inf nan 1e999 2x)
    expect(2 "--zoom wants a number from 0.0001 to 10000, not '${zoom}'"
           --snapshot x.png --size 8x8 --zoom ${zoom})
endforeach()
foreach(zoom 0.0001 10000)
    expect(0 "frame +8 x 8," --snapshot cli-zoom.png --size 8x8 --default-size 8x8 --zoom ${zoom})
endforeach()
if(EXISTS x.png)
    message(SEND_ERROR "a failed run left x.png behind")
endif()

# The grid of the default image's size, asked of the library without OpenGL.
expect(0 "blocks +20 columns x 14 rows = 280 \\(247 full 512 x 512, 33 partial\\)" --info 10000x7000)
expect(0 "last column 272 wide, last row 344 high" --info 10000x7000)
expect(0 "textures +512 x 512: 280" --info 10000x7000)
expect(0 "texture mem +280.0 MiB \\(293601280 bytes\\)" --info 10000x7000)
expect(0 "padding +13.0 MiB" --info 10000x7000)
expect(0 "textures +512 x 512: 1 +128 x 512: 1 +512 x 32: 1 +128 x 32: 1" --info 600x530)
expect(0 "23 x 17 pixels.*1 columns x 1 rows = 1 \\(0 full 512 x 512, 1 partial\\).*32 x 32: 1"
       --info ${DATA}/fixture.png)
expect(0 "image +0 x 5 pixels.* = 0 \\(0 full" --info 0x5)

# Images of any size, by tiles: the generated one made tile by tile; one
# whose textures exceed the budget streamed into a tile store first.
expect(0 "1000000 x 1000000, 12 levels, generated.*read by tiles"
       --snapshot cli-huge.png --size 64x48 --default-size 1000000x1000000)
expect(0 "streamed into tiles" --snapshot cli-store.png --size 64x48 --default-size 3000x2000
       --texture-budget 8)
foreach(budget 0 7 abc 1048577 -5)
    expect(2 "--texture-budget wants MiB, 8 to 1048576, not '${budget}'"
           --snapshot x.png --texture-budget ${budget})
endforeach()
# Deep Zoom descriptions that are not XML, or name impossible sizes.
file(WRITE cli-broken.dzi "<Image TileSize=\"254\" Overlap=\"1\" Format=\"jpg\"")
file(WRITE cli-huge.dzi "<?xml version=\"1.0\"?><Image xmlns=\"http://schemas.microsoft.com/deepzoom/2008\" TileSize=\"254\" Overlap=\"1\" Format=\"jpg\"><Size Width=\"0\" Height=\"5\"/></Image>")
if(NOT WIN32)
    expect(5 "cli-broken.dzi.*XML" --snapshot x.png --size 8x8 cli-broken.dzi)
    expect(5 "cli-huge.dzi.*empty image" --snapshot x.png --size 8x8 cli-huge.dzi)
endif()
# A Deep Zoom image whose every tile is damaged: nothing to draw, at once.
file(WRITE cli-damaged.dzi "<?xml version=\"1.0\"?><Image xmlns=\"http://schemas.microsoft.com/deepzoom/2008\" TileSize=\"254\" Overlap=\"1\" Format=\"jpg\"><Size Width=\"600\" Height=\"400\"/></Image>")
foreach(level RANGE 10)
    foreach(tile 0_0 1_0 2_0 0_1 1_1 2_1)
        file(WRITE cli-damaged_files/${level}/${tile}.jpg "not a JPEG")
    endforeach()
endforeach()
if(NOT WIN32)
    expect(5 "no tile this view needs could be read.*damaged"
           --snapshot x.png --size 64x48 cli-damaged.dzi)
    # The coarsest tile's line says nothing stands in: nothing coarser is.
    expect(5 "files/0/0_0.jpg[^\n]*\\(nothing stands in there\\)"
           --snapshot x.png --size 64x48 cli-damaged.dzi)
endif()
# A script is read, and refused with its line number, before any image.
file(WRITE cli-bad.play "size 640x480\n\nzoom 2\n")
expect(2 "cli-bad.play: line 3:" --play cli-bad.play cli-missing.png)
expect(3 "cli-nothere.play" --play cli-nothere.play)
if(EXISTS x.png)
    message(SEND_ERROR "a failed run left x.png behind")
endif()
