unit egl_context;

{ A headless desktop OpenGL context through Mesa's surfaceless EGL, with a
  pbuffer as the frame, for the Pascal tests. }

{$IFDEF FPC}
  {$IFNDEF FPC_DELPHI}{$IFNDEF FPC_OBJFPC}{$MODE OBJFPC}{$ENDIF}{$ENDIF}
  {$H+}
{$ENDIF}

interface

const
  EGLLib = 'EGL';
  GLLib = 'GL';

procedure glViewport(x, y, w, h: Integer); cdecl; external GLLib;
procedure glMatrixMode(mode: Cardinal); cdecl; external GLLib;
procedure glLoadIdentity; cdecl; external GLLib;
procedure glOrtho(l, r, b, t, n, f: Double); cdecl; external GLLib;
procedure glClearColor(r, g, b, a: Single); cdecl; external GLLib;
procedure glClear(mask: Cardinal); cdecl; external GLLib;
procedure glPixelStorei(name: Cardinal; value: Integer); cdecl; external GLLib;
procedure glReadPixels(x, y, w, h: Integer; format, kind: Cardinal; data: Pointer); cdecl; external GLLib;
function glGetError: Cardinal; cdecl; external GLLib;
function glGetString(name: Cardinal): PAnsiChar; cdecl; external GLLib;

{ A width x height pbuffer current, the projection mapping unitsX x unitsY
  onto it, y up. False, with the reason in error, when there is none. }
function MakeContext(width, height: Integer; unitsX, unitsY: Double; out error: string): Boolean;

implementation

type
  TGetPlatformDisplay = function(platform: Cardinal; native, attribs: Pointer): Pointer; cdecl;

function eglGetProcAddress(name: PAnsiChar): Pointer; cdecl; external EGLLib;
function eglInitialize(dpy, major, minor: Pointer): Cardinal; cdecl; external EGLLib;
function eglChooseConfig(dpy: Pointer; attribs: PInteger; var config: Pointer; size: Integer;
  var count: Integer): Cardinal; cdecl; external EGLLib;
function eglCreatePbufferSurface(dpy, config: Pointer; attribs: PInteger): Pointer; cdecl; external EGLLib;
function eglBindAPI(api: Cardinal): Cardinal; cdecl; external EGLLib;
function eglCreateContext(dpy, config, share: Pointer; attribs: PInteger): Pointer; cdecl; external EGLLib;
function eglMakeCurrent(dpy, draw, read, ctx: Pointer): Cardinal; cdecl; external EGLLib;

function MakeContext(width, height: Integer; unitsX, unitsY: Double; out error: string): Boolean;
const
  Attribs: array[0..12] of Integer = ($3033, $0001, $3040, $0008, $3024, 8, $3023, 8, $3022, 8,
    $3021, 8, $3038);
var
  GetDisplay: TGetPlatformDisplay;
  dpy, config, surface, ctx: Pointer;
  count: Integer;
  pbuf: array[0..4] of Integer;
begin
  Result := False;
  GetDisplay := TGetPlatformDisplay(eglGetProcAddress('eglGetPlatformDisplayEXT'));
  if not Assigned(GetDisplay) then
  begin
    error := 'EGL has no eglGetPlatformDisplayEXT';
    Exit;
  end;
  dpy := GetDisplay($31DD, nil, nil); { EGL_PLATFORM_SURFACELESS_MESA }
  if (dpy = nil) or (eglInitialize(dpy, nil, nil) = 0) then
  begin
    error := 'no surfaceless EGL display (Mesa''s EGL is needed)';
    Exit;
  end;
  count := 0;
  config := nil;
  if (eglChooseConfig(dpy, @Attribs[0], config, 1, count) = 0) or (count < 1) then
  begin
    error := 'no EGL configuration for desktop OpenGL with a pbuffer';
    Exit;
  end;
  pbuf[0] := $3057; pbuf[1] := width; pbuf[2] := $3056; pbuf[3] := height; pbuf[4] := $3038;
  surface := eglCreatePbufferSurface(dpy, config, @pbuf[0]);
  if eglBindAPI($30A2) = 0 then
  begin
    error := 'EGL cannot bind desktop OpenGL';
    Exit;
  end;
  ctx := eglCreateContext(dpy, config, nil, nil);
  if (surface = nil) or (ctx = nil) or (eglMakeCurrent(dpy, surface, surface, ctx) = 0) then
  begin
    error := 'eglCreateContext/eglMakeCurrent failed';
    Exit;
  end;
  glViewport(0, 0, width, height);
  glMatrixMode($1701);
  glLoadIdentity;
  glOrtho(0, unitsX, 0, unitsY, -1, 1);
  glMatrixMode($1700);
  glLoadIdentity;
  Result := True;
end;

end.
