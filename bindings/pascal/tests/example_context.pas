unit example_context;

{ Put into the README's Pascal example's uses clause by the tests: its
  initialization makes a context of its own current before the example
  runs (masking floating-point exceptions first, since Mesa raises them
  inside eglInitialize), and its finalization checks that the whole
  800 x 600-unit frame is the example's opaque red: every block uploaded
  and drawn. }

{$IFDEF FPC}
  {$IFNDEF FPC_DELPHI}{$IFNDEF FPC_OBJFPC}{$MODE OBJFPC}{$ENDIF}{$ENDIF}
  {$H+}
{$ENDIF}

interface

implementation

uses
  Quorl, {$IFDEF MSWINDOWS} wgl_context {$ELSE} egl_context {$ENDIF};

var
  error: string;
  frame: array of Byte;
  i, bad: Integer;

initialization
  QuorlMaskFloatExceptions;
  if not MakeContext(80, 60, 800, 600, error) then
  begin
    WriteLn('FAILED: no OpenGL context: ', error);
    Halt(1);
  end;
  glClearColor(0, 0, 0, 0);
  glClear($4000);

finalization
  if ExitCode = 0 then
  begin
    SetLength(frame, 80 * 60 * 4);
    glPixelStorei($0D05, 1);
    glReadPixels(0, 0, 80, 60, $1908, $1401, @frame[0]);
    bad := 0;
    i := 0;
    while i < Length(frame) do
    begin
      if (frame[i] <> 255) or (frame[i + 1] <> 0) or (frame[i + 2] <> 0) or (frame[i + 3] <> 255) then
        Inc(bad);
      Inc(i, 4);
    end;
    if bad = 0 then
      WriteLn('README''s Pascal example: drew the whole frame red')
    else
    begin
      WriteLn('FAILED: README''s Pascal example: ', bad, ' of 4800 pixels are not opaque red');
      ExitCode := 1;
    end;
    { The run-time library has flushed its output before finalization. }
    Flush(Output);
  end;
end.
