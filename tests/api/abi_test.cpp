// The exports' calling convention as a 32-bit Windows host meets it: every
// argument in one 32-bit slot pushed right to left, the caller removing them
// (cdecl), one-byte bool results. A stdcall export would pop its own
// arguments and move the stack pointer; the thunk below measures that.
#include "fixture.h"

#include <cstdint>
#include <cstring>

#if defined(_WIN32) && defined(__i386__)

extern "C" unsigned int qtest_call_cdecl(void* fn, const unsigned int* args, unsigned int count,
                                         int* espDelta);

// Pushes `count` slots (last first), calls `fn`, removes the slots as a cdecl
// caller does, and reports how far the stack pointer ended up from where it
// was before the pushes.
asm(R"(
    .text
    .globl _qtest_call_cdecl
_qtest_call_cdecl:
    pushl %ebp
    movl %esp, %ebp
    pushl %esi
    pushl %edi
    pushl %ebx
    movl 12(%ebp), %esi
    movl 16(%ebp), %ebx
    movl %esp, %edi
1:  testl %ebx, %ebx
    jz 2f
    decl %ebx
    pushl (%esi,%ebx,4)
    jmp 1b
2:  call *8(%ebp)
    movl 16(%ebp), %ecx
    leal (%esp,%ecx,4), %edx
    subl %edi, %edx
    movl 20(%ebp), %ecx
    movl %edx, (%ecx)
    movl %edi, %esp
    popl %ebx
    popl %edi
    popl %esi
    popl %ebp
    ret
)");

namespace {

unsigned int F(float f)
{
    unsigned int u;
    std::memcpy(&u, &f, 4);
    return u;
}

unsigned int P(const void* p)
{
    return unsigned(reinterpret_cast<std::uintptr_t>(p));
}

class AbiTest : public qtest::QuorlTest {
  protected:
    // Calls an export by name with raw slots; checks the stack pointer.
    unsigned int Call(const char* name, std::initializer_list<unsigned int> slots)
    {
        void* fn = qtest::QuorlSymbol(name);
        EXPECT_NE(fn, nullptr) << name;
        if (!fn)
            return 0;
        const std::vector<unsigned int> args(slots);
        int delta = 12345;
        const unsigned int eax = qtest_call_cdecl(fn, args.data(), unsigned(args.size()), &delta);
        EXPECT_EQ(delta, 0) << name << " moved the stack pointer: not cdecl";
        return eax;
    }
};

TEST_F(AbiTest, EveryExportIsCdeclWithOneSlotPerArgument)
{
    EXPECT_EQ(Call("QuorlInit", {}) & 0xFF, 1u);
    EXPECT_EQ(Call("QuorlZeroHandle", {}), 0u);
    const unsigned int h = Call("QuorlCreate", {1300, 700});
    EXPECT_EQ(h, 1u);
    EXPECT_EQ(Call("QuorlGetHBlocks", {h}), 3u);
    EXPECT_EQ(Call("QuorlGetVBlocks", {h}), 2u);
    unsigned int x = 0, y = 0, w = 0, hh = 0;
    EXPECT_EQ(Call("QuorlGetBlockDem", {h, 1, 2, P(&x), P(&y), P(&w), P(&hh)}) & 0xFF, 1u);
    EXPECT_EQ(x, 1024u);
    EXPECT_EQ(y, 512u);
    EXPECT_EQ(w, 276u);
    EXPECT_EQ(hh, 188u);

    const qtest::HostImage img = qtest::PatternImage(1300, 700);
    EXPECT_EQ(Call("QuorlSetBlockPtr", {h, 0, 0, P(img.at(0, 0)), unsigned(img.stride)}) & 0xFF,
              1u);
    EXPECT_EQ(Call("QuorlSetBlockPtr", {h, 0, 0, P(img.at(0, 0)), unsigned(-1)}) & 0xFF, 0u)
        << "a negative stride arrives as a signed slot";

    // Floats travel as 32-bit floats; a byte argument is read from the low
    // byte of its slot, whatever the caller left in the rest.
    Call("QuorlTranslate", {h, F(1.5f), F(2.5f), F(3.5f)});
    Call("QuorlRotate", {h, F(0.0f), F(0.0f), F(0.0f)});
    Call("QuorlScale", {h, F(650.0f), F(350.0f), 0xABCDEF02u}); // absolute
    Call("QuorlAlpha", {h, 0xFFFFFF80u});
    qtest::GlRecording rec;
    Call("QuorlDraw", {h});
    auto calls = rec.Stop();
    const auto colour = qtest::OnlyNamed(calls, "glColor4ub");
    ASSERT_EQ(colour.size(), 1u);
    EXPECT_EQ(colour[0].ToString(), "glColor4ub(255, 255, 255, 128)");
    const auto tr = qtest::OnlyNamed(calls, "glTranslatef");
    ASSERT_FALSE(tr.empty());
    EXPECT_EQ(tr[0].ToString(), "glTranslatef(1.5, 352.5, 3.5)");
    // The second block's top-left corner: 512 pixels at 650 / 1300 units each.
    auto vertices = qtest::OnlyNamed(calls, "glVertex3f");
    ASSERT_GE(vertices.size(), 5u);
    EXPECT_EQ(vertices[4].ToString(), "glVertex3f(256, 0, 0)") << "absolute scale 650 / 1300";

    Call("QuorlScale", {h, F(2.0f), F(3.0f), 0xFFFFFF00u}); // relative: low byte 0
    qtest::GlRecording rel;
    Call("QuorlDraw", {h});
    calls = rel.Stop();
    vertices = qtest::OnlyNamed(calls, "glVertex3f");
    ASSERT_GE(vertices.size(), 5u);
    EXPECT_EQ(vertices[4].ToString(), "glVertex3f(1024, 0, 0)");

    Call("QuorlDestroy", {h});
    EXPECT_EQ(Call("QuorlShutdown", {}) & 0xFF, 1u);
    EXPECT_EQ(Call("QuorlCreate", {5, 5}), 0u);
}

} // namespace

#elif defined(__x86_64__) || defined(_M_X64)

// x86-64 has one calling convention per system (Microsoft x64 on Windows,
// System V elsewhere); the compiler follows it for both sides, so what is
// left to check is what the header promises beyond it: a 32-bit argument
// travels in a 64-bit register or stack slot whose upper half the caller
// may leave as garbage, and a bool result is the low byte of the register.
// Calling through 64-bit slot types puts garbage there on purpose; an export
// that read a whole register (or a 64-bit stack slot, past the fourth
// argument on Windows) would see it.

namespace {

using Slot = std::uint64_t;

constexpr Slot S(unsigned int v)
{
    return 0xA5A5A5A500000000ull | v;
}

template <typename Fn> Fn Export(const char* name)
{
    void* fn = qtest::QuorlSymbol(name);
    EXPECT_NE(fn, nullptr) << name;
    return reinterpret_cast<Fn>(fn);
}

// The mismatched function types are the point; clang's check of them
// (-fsanitize=function, part of UBSan) is told so.
#if defined(__clang__)
#define QTEST_CALLS_THROUGH_OTHER_TYPES __attribute__((no_sanitize("function")))
#else
#define QTEST_CALLS_THROUGH_OTHER_TYPES
#endif

QTEST_CALLS_THROUGH_OTHER_TYPES void CheckExportsThroughSlots()
{
    const auto init = Export<Slot (*)()>("QuorlInit");
    const auto create = Export<Slot (*)(Slot, Slot)>("QuorlCreate");
    const auto hblocks = Export<Slot (*)(Slot)>("QuorlGetHBlocks");
    const auto vblocks = Export<Slot (*)(Slot)>("QuorlGetVBlocks");
    const auto dem = Export<Slot (*)(Slot, Slot, Slot, unsigned int*, unsigned int*, unsigned int*,
                                     unsigned int*)>("QuorlGetBlockDem");
    const auto setblock = Export<Slot (*)(Slot, Slot, Slot, const void*, Slot)>("QuorlSetBlockPtr");
    const auto shutdown = Export<Slot (*)()>("QuorlShutdown");
    if (!init || !create || !hblocks || !vblocks || !dem || !setblock || !shutdown)
        return;

    EXPECT_EQ(init() & 0xFF, 1u);
    const Slot h = create(S(1300), S(700)) & 0xFFFFFFFFu;
    EXPECT_EQ(h, 1u);
    EXPECT_EQ(hblocks(S(unsigned(h))) & 0xFFFFFFFFu, 3u);
    EXPECT_EQ(vblocks(S(unsigned(h))) & 0xFFFFFFFFu, 2u);
    unsigned int x = 0, y = 0, w = 0, hh = 0;
    EXPECT_EQ(dem(S(unsigned(h)), S(1), S(2), &x, &y, &w, &hh) & 0xFF, 1u);
    EXPECT_EQ(x, 1024u);
    EXPECT_EQ(y, 512u);
    EXPECT_EQ(w, 276u);
    EXPECT_EQ(hh, 188u);

    // The stride is the fifth argument: on the stack under Windows, in a
    // register under System V. A negative stride in the low half is refused
    // whatever the upper half holds.
    const qtest::HostImage img = qtest::PatternImage(1300, 700);
    EXPECT_EQ(setblock(S(unsigned(h)), S(0), S(0), img.at(0, 0), S(unsigned(img.stride))) & 0xFF,
              1u);
    EXPECT_EQ(setblock(S(unsigned(h)), S(0), S(0), img.at(0, 0), S(unsigned(-1))) & 0xFF, 0u);
    EXPECT_EQ(setblock(S(unsigned(h)), S(0), S(3), img.at(0, 0), S(unsigned(img.stride))) & 0xFF,
              0u)
        << "column 3 is outside the grid";
    EXPECT_EQ(shutdown() & 0xFF, 1u);
}

class AbiTest : public qtest::QuorlTest {};

TEST_F(AbiTest, ExportsReadOnlyTheLow32BitsOfEachArgumentSlot)
{
    CheckExportsThroughSlots();
}

} // namespace

#else

TEST(AbiTest, CallingConventionOfThisArchitecture)
{
    GTEST_SKIP() << "no calling-convention check for this architecture";
}

#endif
