unit wgl_context;

{ egl_context's Windows twin for the Pascal tests: a WGL context on a window
  that is never shown, drawing into a framebuffer object (a hidden window's
  own pixels are not kept), with the same names. OpenGL on Windows is
  stdcall, unlike the library. }

{$IFDEF FPC}
  {$IFNDEF FPC_DELPHI}{$IFNDEF FPC_OBJFPC}{$MODE OBJFPC}{$ENDIF}{$ENDIF}
  {$H+}
{$ENDIF}

interface

const
  GLLib = 'opengl32.dll';

procedure glViewport(x, y, w, h: Integer); stdcall; external GLLib;
procedure glMatrixMode(mode: Cardinal); stdcall; external GLLib;
procedure glLoadIdentity; stdcall; external GLLib;
procedure glOrtho(l, r, b, t, n, f: Double); stdcall; external GLLib;
procedure glClearColor(r, g, b, a: Single); stdcall; external GLLib;
procedure glClear(mask: Cardinal); stdcall; external GLLib;
procedure glPixelStorei(name: Cardinal; value: Integer); stdcall; external GLLib;
procedure glReadPixels(x, y, w, h: Integer; format, kind: Cardinal; data: Pointer); stdcall; external GLLib;
function glGetError: Cardinal; stdcall; external GLLib;
function glGetString(name: Cardinal): PAnsiChar; stdcall; external GLLib;

{ A width x height frame current, the projection mapping unitsX x unitsY
  onto it, y up. False, with the reason in error, when there is none. }
function MakeContext(width, height: Integer; unitsX, unitsY: Double; out error: string): Boolean;

implementation

uses
  Windows;

type
  TGenNames = procedure(n: Integer; names: PCardinal); stdcall;
  TBind = procedure(target, name: Cardinal); stdcall;
  TStorage = procedure(target, format: Cardinal; w, h: Integer); stdcall;
  TAttach = procedure(target, attachment, rbtarget, rb: Cardinal); stdcall;
  TStatus = function(target: Cardinal): Cardinal; stdcall;

const
  GL_FRAMEBUFFER = $8D40;
  GL_RENDERBUFFER = $8D41;
  GL_COLOR_ATTACHMENT0 = $8CE0;
  GL_FRAMEBUFFER_COMPLETE = $8CD5;
  GL_RGBA8 = $8058;

function MakeContext(width, height: Integer; unitsX, unitsY: Double; out error: string): Boolean;
var
  wc: TWndClassA;
  wnd: HWND;
  dc: HDC;
  pfd: TPixelFormatDescriptor;
  format: Integer;
  rc: HGLRC;
  GenFramebuffers, GenRenderbuffers: TGenNames;
  BindFramebuffer, BindRenderbuffer: TBind;
  RenderbufferStorage: TStorage;
  FramebufferRenderbuffer: TAttach;
  CheckFramebufferStatus: TStatus;
  fbo, rb: Cardinal;
begin
  Result := False;
  FillChar(wc, SizeOf(wc), 0);
  wc.style := CS_OWNDC;
  wc.lpfnWndProc := @DefWindowProcA;
  wc.hInstance := GetModuleHandleA(nil);
  wc.lpszClassName := 'QuorlPascalTest';
  RegisterClassA(wc);
  wnd := CreateWindowA(wc.lpszClassName, 'Quorl', WS_OVERLAPPEDWINDOW, 0, 0, 64, 64, 0, 0,
    wc.hInstance, nil);
  if wnd = 0 then
  begin
    error := 'CreateWindow failed';
    Exit;
  end;
  dc := GetDC(wnd);
  FillChar(pfd, SizeOf(pfd), 0);
  pfd.nSize := SizeOf(pfd);
  pfd.nVersion := 1;
  pfd.dwFlags := PFD_DRAW_TO_WINDOW or PFD_SUPPORT_OPENGL or PFD_DOUBLEBUFFER;
  pfd.iPixelType := PFD_TYPE_RGBA;
  pfd.cColorBits := 32;
  pfd.cAlphaBits := 8;
  pfd.iLayerType := PFD_MAIN_PLANE;
  format := ChoosePixelFormat(dc, @pfd);
  if (format = 0) or not SetPixelFormat(dc, format, @pfd) then
  begin
    error := 'no OpenGL pixel format';
    Exit;
  end;
  rc := wglCreateContext(dc);
  if (rc = 0) or not wglMakeCurrent(dc, rc) then
  begin
    error := 'wglCreateContext/wglMakeCurrent failed';
    Exit;
  end;
  GenFramebuffers := TGenNames(wglGetProcAddress('glGenFramebuffers'));
  GenRenderbuffers := TGenNames(wglGetProcAddress('glGenRenderbuffers'));
  BindFramebuffer := TBind(wglGetProcAddress('glBindFramebuffer'));
  BindRenderbuffer := TBind(wglGetProcAddress('glBindRenderbuffer'));
  RenderbufferStorage := TStorage(wglGetProcAddress('glRenderbufferStorage'));
  FramebufferRenderbuffer := TAttach(wglGetProcAddress('glFramebufferRenderbuffer'));
  CheckFramebufferStatus := TStatus(wglGetProcAddress('glCheckFramebufferStatus'));
  if not Assigned(GenFramebuffers) or not Assigned(GenRenderbuffers) or not Assigned(BindFramebuffer) or
    not Assigned(BindRenderbuffer) or not Assigned(RenderbufferStorage) or
    not Assigned(FramebufferRenderbuffer) or not Assigned(CheckFramebufferStatus) then
  begin
    error := 'framebuffer objects are not available';
    Exit;
  end;
  GenFramebuffers(1, @fbo);
  GenRenderbuffers(1, @rb);
  BindRenderbuffer(GL_RENDERBUFFER, rb);
  RenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
  BindFramebuffer(GL_FRAMEBUFFER, fbo);
  FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rb);
  if CheckFramebufferStatus(GL_FRAMEBUFFER) <> GL_FRAMEBUFFER_COMPLETE then
  begin
    error := 'the framebuffer object is not complete';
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
