program quorl_test;

{ The Pascal binding against the real library on a real OpenGL context (Mesa
  through surfaceless EGL). Built in mode delphi and mode objfpc, with
  the static and the dynamic (-dQUORL_DYNAMIC) form of the unit:
    fpc -Mdelphi -Fu.. -Fl<folder of libQuorl.so> quorl_test.pas
  The dynamic form loads the library named by QUORL_LIBRARY, or
  QuorlLibName. Built for Windows (i386-win32, x86_64-win64) it draws
  through WGL into a window never shown, and on i386 it also checks that a
  run of calls leaves the stack pointer where it was: a wrong calling
  convention shows there, and nowhere else, while a frame pointer hides it.
  Exit code: the number of failed checks. }

{$IFDEF FPC}
  {$IFNDEF FPC_DELPHI}{$IFNDEF FPC_OBJFPC}{$MODE OBJFPC}{$ENDIF}{$ENDIF}
  {$H+}
{$ENDIF}

uses
  SysUtils, Quorl, {$IFDEF MSWINDOWS} wgl_context {$ELSE} egl_context {$ENDIF};

const
  W = 600;                 { 2 x 2 blocks: 512 and 88 wide, 512 and 8 high }
  H = 520;
  Stride = W * 4 + 36;     { rows padded }
  Offset = 20;             { the image starts inside the buffer }
  BufSize = Offset + H * Stride + 16;

var
  Failures: Integer = 0;
  Frame: array of Byte;

procedure Check(ok: Boolean; const what: string);
begin
  if not ok then
  begin
    Inc(Failures);
    WriteLn('FAILED: ', what);
  end;
end;

procedure Fill(px: PByte; seed: Integer);
var
  x, y, i: Integer;
begin
  FillChar(px^, BufSize, $77);
  for y := 0 to H - 1 do
    for x := 0 to W - 1 do
    begin
      i := Offset + y * Stride + x * 4;
      PByte(NativeUInt(px) + NativeUInt(i))^ := Byte(x);
      PByte(NativeUInt(px) + NativeUInt(i + 1))^ := Byte(y);
      PByte(NativeUInt(px) + NativeUInt(i + 2))^ := Byte((x shr 8) or ((y shr 8) shl 2) or (seed shl 4));
      PByte(NativeUInt(px) + NativeUInt(i + 3))^ := 255;
    end;
end;

procedure ReadFrame;
begin
  SetLength(Frame, W * H * 4);
  glPixelStorei($0D05, 1);
  glReadPixels(0, 0, W, H, $1908, $1401, @Frame[0]);
end;

procedure Draw(img: Cardinal);
begin
  glClearColor(0, 0, 0, 0);
  glClear($4000);
  QuorlDraw(img);
end;

function FrameEmpty: Boolean;
var
  i: Integer;
begin
  ReadFrame;
  Result := True;
  for i := 0 to High(Frame) do
    if Frame[i] <> 0 then
      Result := False;
end;

{ Every pixel against the host's buffer: image row y is frame row H - 1 - y,
  BGRA read back as RGBA. }
procedure CheckFrame(px: PByte; const what: string);
var
  x, y, s, d, bad: Integer;
  first: string;
  p: PByte;
begin
  ReadFrame;
  bad := 0;
  first := '';
  for y := 0 to H - 1 do
    for x := 0 to W - 1 do
    begin
      s := Offset + y * Stride + x * 4;
      d := ((H - 1 - y) * W + x) * 4;
      p := PByte(NativeUInt(px) + NativeUInt(s));
      if (Frame[d] <> PByte(NativeUInt(p) + 2)^) or (Frame[d + 1] <> PByte(NativeUInt(p) + 1)^) or
        (Frame[d + 2] <> p^) or (Frame[d + 3] <> PByte(NativeUInt(p) + 3)^) then
      begin
        if bad = 0 then
          first := Format(' first at x=%d y=%d: RGBA %d,%d,%d,%d', [x, y, Frame[d], Frame[d + 1],
            Frame[d + 2], Frame[d + 3]]);
        Inc(bad);
      end;
    end;
  Check(bad = 0, Format('%s: %d pixels differ;%s', [what, bad, first]));
  Check(glGetError = 0, what + ': a GL error');
end;

{$IFDEF QUORL_DYNAMIC}
procedure Loading;
const
{$IFDEF MSWINDOWS}
  Missing = 'C:\nonexistent\Quorl.dll';
  Other = 'kernel32.dll';
{$ELSE}
  Missing = '/nonexistent/libQuorl.so.1';
  Other = 'libm.so.6';
{$ENDIF}
var
  path: string;
begin
  Check(not QuorlLoad(Missing), 'QuorlLoad of a missing file');
  Check(Pos(Missing, QuorlLoadError) > 0, 'QuorlLoadError names the file: ' + QuorlLoadError);
  Check(not QuorlLoad(Other), 'QuorlLoad of another library');
  Check(Pos('lacks QuorlInit, QuorlShutdown', QuorlLoadError) > 0, 'QuorlLoadError names the exports: ' +
    QuorlLoadError);
  Check(not Assigned(QuorlInit), 'a failed load leaves the functions nil');
  path := GetEnvironmentVariable('QUORL_LIBRARY');
  if path = '' then
    path := QuorlLibName;
  Check(QuorlLoad(path), 'QuorlLoad(' + path + '): ' + QuorlLoadError);
  Check(QuorlLoad(path), 'QuorlLoad twice');
end;
{$ENDIF}

{$IFDEF CPU386}
{$ASMMODE INTEL}
{ The caller's stack pointer at the call. }
function StackPointer: Pointer; assembler; nostackframe;
asm
  lea eax, [esp + 4]
end;

{ Every export with arguments, many times over, between two readings of the
  stack pointer: with a callee-pops declaration of a cdecl function each
  call leaves it 4 bytes per argument lower. }
procedure StackBalance(img: Cardinal);
var
  before, after: Pointer;
  i: Integer;
  x, y, w, h: Cardinal;
begin
  before := StackPointer;
  for i := 1 to 1000 do
  begin
    QuorlZeroHandle();
    QuorlGetHBlocks(img);
    QuorlGetVBlocks(img);
    QuorlGetBlockDem(img, 0, 0, x, y, w, h);
    QuorlSetBlockPtr(img + 100, 0, 0, nil, 4);
    QuorlTranslate(img, 0, 0, 0);
    QuorlRotate(img, 0, 0, 0);
    QuorlScale(img, 1, 1, 0);
    QuorlAlpha(img, 255);
    QuorlDestroy(0);
    QuorlDraw(0);
  end;
  after := StackPointer;
  Check(before = after, Format('the stack pointer moved by %d bytes over 1000 runs of calls',
    [Integer(NativeUInt(before) - NativeUInt(after))]));
end;
{$ENDIF}

procedure Pixels;
var
  img, unknown, bx, by, bw, bh, sx, sy, sw, sh: Cardinal;
  px, other: PByte;
  first: Pointer;
  i: Integer;
const
  Dems: array[0..3, 0..2] of Cardinal = ((8, 0, 0), (1, 2, 0), (1, 0, 2), (1, $FFFFFFFF, 0));
begin
  Check(QuorlInit(), 'QuorlInit');
  Check(QuorlZeroHandle() = 0, 'QuorlZeroHandle');
  img := QuorlCreate(W, H);
  Check(img = 1, 'QuorlCreate gave ' + IntToStr(img));
  Check((QuorlGetHBlocks(img) = 2) and (QuorlGetVBlocks(img) = 2), 'a 2 x 2 grid');
  Check(QuorlGetBlockDem(img, 1, 1, bx, by, bw, bh) and (bx = 512) and (by = 512) and (bw = 88) and
    (bh = 8), 'block (1, 1) is 88 x 8 at (512, 512)');
  QuorlScale(img, 1, 1, 0);

  GetMem(px, BufSize);
  GetMem(other, BufSize);
  try
    Fill(px, 0);
    first := Pointer(NativeUInt(px) + Offset);
    Check(QuorlUploadImage(img, first, Stride), 'QuorlUploadImage');
    Draw(img);
    CheckFrame(px, 'upload');

    { Floats and the byte: the image's own size as an absolute scale draws it
      as it is; opacity 0 draws nothing; half the scale fills only the
      bottom-left quarter. }
    QuorlTranslate(img, 0, 0, 0);
    QuorlRotate(img, 0, 0, 0);
    QuorlScale(img, W, H, 1);
    QuorlAlpha(img, 0);
    Draw(img);
    Check(FrameEmpty, 'alpha 0 drew something');
    QuorlAlpha(img, 255);
    Draw(img);
    CheckFrame(px, 'absolute scale');
    QuorlScale(img, 0.5, 0.5, 0);
    Draw(img);
    ReadFrame;
    Check((Frame[((H div 2 + 1) * W + 1) * 4 + 3] = 0) and (Frame[(W + 1) * 4 + 3] = 255),
      'half scale fills the bottom-left quarter only');
    QuorlScale(img, 1, 1, 0);

    { The errors: each would replace block (0, 0) were it accepted. }
    unknown := img + 7;
    Check((QuorlGetHBlocks(unknown) = 0) and (QuorlGetVBlocks(unknown) = 0), 'blocks of an unknown handle');
    for i := 0 to High(Dems) do
    begin
      sx := $DEADBEEF; sy := sx; sw := sx; sh := sx;
      Check(not QuorlGetBlockDem(Dems[i, 0], Dems[i, 1], Dems[i, 2], sx, sy, sw, sh) and
        (sx = $DEADBEEF) and (sy = $DEADBEEF) and (sw = $DEADBEEF) and (sh = $DEADBEEF),
        Format('QuorlGetBlockDem(%u, %u, %u) is false and writes nothing', [Dems[i, 0], Dems[i, 1], Dems[i, 2]]));
    end;
    Fill(other, 2);
    first := Pointer(NativeUInt(other) + Offset);
    Check(not QuorlSetBlockPtr(unknown, 0, 0, first, Stride), 'QuorlSetBlockPtr refuses: unknown handle');
    Check(not QuorlSetBlockPtr(img, 2, 0, first, Stride), 'QuorlSetBlockPtr refuses: row outside');
    Check(not QuorlSetBlockPtr(img, 0, 2, first, Stride), 'QuorlSetBlockPtr refuses: column outside');
    Check(not QuorlSetBlockPtr(img, 0, 0, nil, Stride), 'QuorlSetBlockPtr refuses: null pixels');
    Check(not QuorlSetBlockPtr(img, 0, 0, first, 512 * 4 - 1),
      'QuorlSetBlockPtr refuses: stride below block width * 4');
    Check(not QuorlSetBlockPtr(img, 0, 0, first, 0), 'QuorlSetBlockPtr refuses: stride 0');
    Check(not QuorlSetBlockPtr(img, 0, 0, first, -Stride), 'QuorlSetBlockPtr refuses: negative stride');
    Check(not QuorlUploadImage(unknown, first, Stride), 'QuorlUploadImage of an unknown handle');
    Check(not QuorlUploadImage(img, nil, Stride), 'QuorlUploadImage of nil');
    Check(glGetError = 0, 'a GL error after the refused calls');
    Draw(unknown);
    Check(FrameEmpty, 'an unknown handle drew something');
    Draw(img);
    CheckFrame(px, 'after the refused calls');
{$IFDEF CPU386}
    StackBalance(img);
    Draw(img);
    CheckFrame(px, 'after the run of calls');
{$ENDIF}
  finally
    FreeMem(px);
    FreeMem(other);
  end;
  QuorlDestroy(img);
  Check(QuorlShutdown(), 'QuorlShutdown');
  Check(QuorlCreate(4, 4) = 0, 'QuorlCreate without an instance');
  Check(QuorlShutdown(), 'QuorlShutdown twice');
end;

var
  error: string;
begin
  { Mesa's llvmpipe raises inside eglInitialize otherwise. }
  QuorlMaskFloatExceptions;
{$IFDEF QUORL_DYNAMIC}
  Loading;
  if not Assigned(QuorlInit) then
  begin
    WriteLn('FAILED: the library did not load');
    Halt(1);
  end;
{$ENDIF}
  if not MakeContext(W, H, W, H, error) then
  begin
    WriteLn('FAILED: no OpenGL context: ', error);
    Halt(1);
  end;
  WriteLn('OpenGL: ', glGetString($1F01), ' / ', glGetString($1F02));
  Pixels;
  if Failures = 0 then
    WriteLn('Pascal: all checks passed')
  else
    WriteLn('Pascal: ', Failures, ' checks failed');
  Halt(Failures);
end.
