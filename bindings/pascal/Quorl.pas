unit Quorl;

{ Quorl.pas - Pascal binding of the Quorl image tiling library, for Free
  Pascal ($mode delphi or objfpc) and Delphi.

  USAGE

      uses Quorl;

      QuorlMaskFloatExceptions;                 // before creating the GL context
      QuorlInit;
      img := QuorlCreate(w, h);                 // no GL needed yet
      // ...with the OpenGL context current; Pixels points to the image's
      // first pixel (BGRA), rows Stride bytes apart:
      QuorlUploadImage(img, Pixels, Stride);    // every block
      QuorlScale(img, 800, 600, 1);             // fit into 800 x 600 units
      ...each frame:  QuorlDraw(img);
      QuorlDestroy(img);
      QuorlShutdown;

  STATIC OR DYNAMIC
    By default the 14 functions are bound at load time (external): the
    program does not start without the library. Define QUORL_DYNAMIC
    (-dQUORL_DYNAMIC, or a $DEFINE QUORL_DYNAMIC directive in the project) to get
    them as procedure variables instead, filled by QuorlLoad: it returns
    False, with QuorlLoadError naming the missing library or export and
    every variable nil, when the library cannot be used. The calls read
    the same in both forms. The dynamic form loads through dynlibs on Free
    Pascal (every platform) and through the Windows unit on Delphi
    (Windows only).

  DECLARATIONS
    Every function is cdecl, what every export is: a declaration without a
    directive is Delphi's register convention, and stdcall leaves the
    32-bit stack off by 4 bytes per argument, both silently. Types are the
    ones of the same size on every Delphi and Free Pascal target: Cardinal
    (unsigned int), Integer (int), Single (float), Byte (unsigned char),
    Boolean (the one-byte bool results), Pointer (the pixels). Results are
    the whole of the error reporting: 0, False or nothing happening.
    QuorlSetBlockPtr, QuorlDraw, QuorlDestroy and QuorlShutdown need the
    OpenGL context holding the textures current on the calling thread.

  FLOATING-POINT EXCEPTIONS
    Delphi and Free Pascal start programs with floating-point exceptions
    unmasked; C libraries (Mesa's OpenGL drivers among them) expect them
    masked, and an unmasked one ends the program inside the driver
    ("Runtime error 207" or an EInvalidOp). The unit changes nothing by
    itself: call QuorlMaskFloatExceptions (all six masked, x87 and SSE)
    before the first OpenGL call, or set the mask your own way.

  LIBRARY NAME (QuorlLibName)
    Quorl.dll on Windows: the 32-bit DLL for Win32 programs, the 64-bit DLL
    for Win64 ones. Linux: libQuorl.so.1; the static form links -lQuorl,
    which needs libQuorl.so (the development package) at link time only. }

{$IFDEF FPC}
  {$IFNDEF FPC_DELPHI}{$IFNDEF FPC_OBJFPC}{$MODE OBJFPC}{$ENDIF}{$ENDIF}
  {$H+}
{$ENDIF}

interface

const
  { The header's QUORL_VERSION_MAJOR, _MINOR and _PATCH. }
  QuorlVersionMajor = 1;
  QuorlVersionMinor = 0;
  QuorlVersionPatch = 0;

{$IFDEF MSWINDOWS}
  QuorlLibName = 'Quorl.dll';
{$ELSE}
  QuorlLibName = 'libQuorl.so.1';
{$ENDIF}

{$IFNDEF QUORL_DYNAMIC}

{$IF DEFINED(FPC) AND NOT DEFINED(MSWINDOWS)}
  QuorlLinkName = 'Quorl';
{$ELSE}
  QuorlLinkName = QuorlLibName;
{$IFEND}

function QuorlInit: Boolean; cdecl; external QuorlLinkName;
function QuorlShutdown: Boolean; cdecl; external QuorlLinkName;
function QuorlZeroHandle: Cardinal; cdecl; external QuorlLinkName;
function QuorlCreate(width, height: Cardinal): Cardinal; cdecl; external QuorlLinkName;
procedure QuorlDestroy(handle: Cardinal); cdecl; external QuorlLinkName;
function QuorlGetHBlocks(handle: Cardinal): Cardinal; cdecl; external QuorlLinkName;
function QuorlGetVBlocks(handle: Cardinal): Cardinal; cdecl; external QuorlLinkName;
function QuorlGetBlockDem(handle, row, col: Cardinal; var x, y, width, height: Cardinal): Boolean; cdecl; external QuorlLinkName;
function QuorlSetBlockPtr(handle, row, col: Cardinal; pixels: Pointer; stride: Integer): Boolean; cdecl; external QuorlLinkName;
procedure QuorlTranslate(handle: Cardinal; x, y, z: Single); cdecl; external QuorlLinkName;
procedure QuorlRotate(handle: Cardinal; x, y, z: Single); cdecl; external QuorlLinkName;
procedure QuorlScale(handle: Cardinal; x, y: Single; isAbsolute: Byte); cdecl; external QuorlLinkName;
procedure QuorlAlpha(handle: Cardinal; alpha: Byte); cdecl; external QuorlLinkName;
procedure QuorlDraw(handle: Cardinal); cdecl; external QuorlLinkName;

{$ELSE}

var
  QuorlInit: function: Boolean; cdecl;
  QuorlShutdown: function: Boolean; cdecl;
  QuorlZeroHandle: function: Cardinal; cdecl;
  QuorlCreate: function(width, height: Cardinal): Cardinal; cdecl;
  QuorlDestroy: procedure(handle: Cardinal); cdecl;
  QuorlGetHBlocks: function(handle: Cardinal): Cardinal; cdecl;
  QuorlGetVBlocks: function(handle: Cardinal): Cardinal; cdecl;
  QuorlGetBlockDem: function(handle, row, col: Cardinal; var x, y, width, height: Cardinal): Boolean; cdecl;
  QuorlSetBlockPtr: function(handle, row, col: Cardinal; pixels: Pointer; stride: Integer): Boolean; cdecl;
  QuorlTranslate: procedure(handle: Cardinal; x, y, z: Single); cdecl;
  QuorlRotate: procedure(handle: Cardinal; x, y, z: Single); cdecl;
  QuorlScale: procedure(handle: Cardinal; x, y: Single; isAbsolute: Byte); cdecl;
  QuorlAlpha: procedure(handle: Cardinal; alpha: Byte); cdecl;
  QuorlDraw: procedure(handle: Cardinal); cdecl;

{ Loads the library and binds all 14 functions. True when all were found
  (also when already loaded); False otherwise, with every function nil and
  the reason in QuorlLoadError. }
function QuorlLoad(const FileName: string = QuorlLibName): Boolean;
{ Unloads it (call QuorlShutdown first) and sets every function to nil. }
procedure QuorlUnload;
function QuorlLoadError: string;

{$ENDIF}

{ Hands every block of an image to QuorlSetBlockPtr: Pixels points to the
  image's first pixel (BGRA), rows Stride bytes apart (at least 4 x the
  image's width). True when every block's texture was made; False when the
  image has no blocks (unknown handle, or a side of 0), Pixels is nil, the
  stride is below 1 or any block failed (the later blocks still tried). }
function QuorlUploadImage(handle: Cardinal; Pixels: Pointer; Stride: Integer): Boolean;

{ Masks all six floating-point exceptions (x87 and SSE). }
procedure QuorlMaskFloatExceptions;

implementation

uses
{$IFDEF QUORL_DYNAMIC}
  {$IFDEF FPC} dynlibs, {$ELSE} Windows, SysUtils, {$ENDIF}
{$ENDIF}
  Math;

function QuorlUploadImage(handle: Cardinal; Pixels: Pointer; Stride: Integer): Boolean;
var
  r, c, x, y, w, h: Cardinal;
begin
  Result := (Pixels <> nil) and (Stride >= 1) and (QuorlGetVBlocks(handle) > 0) and
    (QuorlGetHBlocks(handle) > 0);
  if not Result then
    Exit;
  for r := 0 to QuorlGetVBlocks(handle) - 1 do
    for c := 0 to QuorlGetHBlocks(handle) - 1 do
      if not QuorlGetBlockDem(handle, r, c, x, y, w, h) or
        not QuorlSetBlockPtr(handle, r, c,
          Pointer(NativeUInt(Pixels) + NativeUInt(y) * NativeUInt(Stride) + NativeUInt(x) * 4),
          Stride) then
        Result := False;
end;

procedure QuorlMaskFloatExceptions;
begin
  SetExceptionMask([exInvalidOp, exDenormalized, exZeroDivide, exOverflow, exUnderflow,
    exPrecision]);
end;

{$IFDEF QUORL_DYNAMIC}

{$IFDEF FPC}
type
  TQuorlModule = TLibHandle;
const
  NoModule = NilHandle;
{$ELSE}
type
  TQuorlModule = HMODULE;
const
  NoModule = 0;
{$ENDIF}

var
  Module: TQuorlModule = NoModule;
  LoadError: string = '';

const
  ExportNames: array[0..13] of string = (
    'QuorlInit',
    'QuorlShutdown',
    'QuorlZeroHandle',
    'QuorlCreate',
    'QuorlDestroy',
    'QuorlGetHBlocks',
    'QuorlGetVBlocks',
    'QuorlGetBlockDem',
    'QuorlSetBlockPtr',
    'QuorlTranslate',
    'QuorlRotate',
    'QuorlScale',
    'QuorlAlpha',
    'QuorlDraw');

{ Where each procedure variable lives. Delphi (and FPC's delphi mode) read
  @ of a procedure variable as the address it holds and @@ as the
  variable's own; objfpc reads @ as the variable's. }
function Slot(i: Integer): PPointer;
begin
  case i of
{$IFDEF FPC_OBJFPC}
    0: Result := PPointer(@QuorlInit);
    1: Result := PPointer(@QuorlShutdown);
    2: Result := PPointer(@QuorlZeroHandle);
    3: Result := PPointer(@QuorlCreate);
    4: Result := PPointer(@QuorlDestroy);
    5: Result := PPointer(@QuorlGetHBlocks);
    6: Result := PPointer(@QuorlGetVBlocks);
    7: Result := PPointer(@QuorlGetBlockDem);
    8: Result := PPointer(@QuorlSetBlockPtr);
    9: Result := PPointer(@QuorlTranslate);
    10: Result := PPointer(@QuorlRotate);
    11: Result := PPointer(@QuorlScale);
    12: Result := PPointer(@QuorlAlpha);
    13: Result := PPointer(@QuorlDraw);
{$ELSE}
    0: Result := PPointer(@@QuorlInit);
    1: Result := PPointer(@@QuorlShutdown);
    2: Result := PPointer(@@QuorlZeroHandle);
    3: Result := PPointer(@@QuorlCreate);
    4: Result := PPointer(@@QuorlDestroy);
    5: Result := PPointer(@@QuorlGetHBlocks);
    6: Result := PPointer(@@QuorlGetVBlocks);
    7: Result := PPointer(@@QuorlGetBlockDem);
    8: Result := PPointer(@@QuorlSetBlockPtr);
    9: Result := PPointer(@@QuorlTranslate);
    10: Result := PPointer(@@QuorlRotate);
    11: Result := PPointer(@@QuorlScale);
    12: Result := PPointer(@@QuorlAlpha);
    13: Result := PPointer(@@QuorlDraw);
{$ENDIF}
  else
    Result := nil;
  end;
end;

procedure ClearAll;
var
  i: Integer;
begin
  for i := 0 to High(ExportNames) do
    Slot(i)^ := nil;
end;

function QuorlLoadError: string;
begin
  Result := LoadError;
end;

procedure QuorlUnload;
begin
  ClearAll;
  if Module <> NoModule then
    FreeLibrary(Module);
  Module := NoModule;
end;

function QuorlLoad(const FileName: string): Boolean;
var
  Missing: string;
  i: Integer;
  P: Pointer;
begin
  Result := Module <> NoModule;
  if Result then
    Exit;
{$IFDEF FPC}
  Module := LoadLibrary(FileName);
{$ELSE}
  Module := LoadLibrary(PChar(FileName));
{$ENDIF}
  if Module = NoModule then
  begin
{$IFDEF FPC}
    LoadError := 'cannot load ' + FileName + ': ' + GetLoadErrorStr;
{$ELSE}
    LoadError := 'cannot load ' + FileName + ' (error ' + IntToStr(GetLastError) + ')';
{$ENDIF}
    Exit;
  end;
  Missing := '';
  for i := 0 to High(ExportNames) do
  begin
{$IFDEF FPC}
    P := GetProcedureAddress(Module, ExportNames[i]);
{$ELSE}
    { Export names are ANSI, whatever Char is. }
    P := GetProcAddress(Module, PAnsiChar(AnsiString(ExportNames[i])));
{$ENDIF}
    Slot(i)^ := P;
    if P = nil then
    begin
      if Missing <> '' then
        Missing := Missing + ', ';
      Missing := Missing + ExportNames[i];
    end;
  end;
  if Missing <> '' then
  begin
    LoadError := FileName + ' is not a Quorl library: it lacks ' + Missing;
    QuorlUnload;
    Exit;
  end;
  LoadError := '';
  Result := True;
end;

{$ENDIF}

end.
