;;; dap_mode_end_to_end.el --- vuv-dap driven by Emacs's dap-mode  -*- lexical-binding: t -*-
;; emacs --batch -l dap_mode_end_to_end.el VUV VUV_DAP PROGRAMS
;; gpasm assembles PROGRAMS' loop.asm in a folder of the test's own. A breakpoint on the CALL's
;; line, a launch that starts vuv with its virtual emulator and burns there, stopped there, W
;; read, next over the CALL, continue to the breakpoint again, disconnect. Exit 0 when all of it
;; happened, 1 with the reason otherwise, 77 (skipped) without dap-mode or gpasm.

(package-initialize)
(unless (require 'dap-mode nil t)
  (princ "skipped: dap-mode is not installed (Debian's elpa-dap-mode)\n")
  (kill-emacs 77))

(defconst vuv-test-args (last command-line-args-left 3))
(setq command-line-args-left nil)
(defconst vuv-test-vuv (nth 0 vuv-test-args))
(defconst vuv-test-dap (nth 1 vuv-test-args))
(defconst vuv-test-work (file-name-as-directory (make-temp-file "vuv-dap-emacs-" t)))
(dolist (name '("loop.asm" "defs.inc"))
  (copy-file (expand-file-name name (nth 2 vuv-test-args)) vuv-test-work))
(let ((default-directory vuv-test-work))
  (unless (eq 0 (ignore-errors (call-process "gpasm" nil nil nil "-p" "16f877a" "loop.asm")))
    (princ "skipped: gpasm (gputils) is not installed or failed\n")
    (kill-emacs 77)))
(add-hook 'kill-emacs-hook (lambda () (delete-directory vuv-test-work t)))
;; The vuv vuv-dap starts keeps its sockets in a folder of this test's own (0700, as vuv wants).
(setenv "XDG_RUNTIME_DIR" vuv-test-work)
(defconst vuv-test-line-call 9)
(defconst vuv-test-line-decfsz 11)

(setq dap-breakpoints-file (expand-file-name "dap-breakpoints" vuv-test-work)
      dap-auto-show-output nil
      dap-print-io (getenv "VUV_TEST_DAP_IO"))

(dap-register-debug-provider
 "vuv" (lambda (conf) (plist-put conf :dap-server-path (list vuv-test-dap "--stdio"))))

(defvar vuv-test-stops 0)
(add-hook 'dap-stopped-hook (lambda (_session) (setq vuv-test-stops (1+ vuv-test-stops))))

(defun vuv-test-fail (format &rest args)
  (princ (format "FAILED: %s\n" (apply #'format format args)))
  (kill-emacs 1))

(defun vuv-test-wait (what done)
  "Serves the adapter's messages until DONE says so; a failure naming WHAT after 60 s."
  (let ((end (+ (float-time) 60)))
    (while (not (funcall done))
      (when (> (float-time) end) (vuv-test-fail "no %s within 60 s" what))
      (accept-process-output nil 0.05))))

(defun vuv-test-stopped-at (what line action)
  "Does ACTION, waits for the stop it ends in and checks that the top frame is LINE."
  (let ((before vuv-test-stops))
    (funcall action)
    (vuv-test-wait what (lambda () (> vuv-test-stops before))))
  (let* ((session (dap--cur-session))
         (frame (elt (gethash "stackFrames" (dap-request session "stackTrace" :threadId 1)) 0))
         (source (gethash "source" frame)))
    (unless (= (gethash "line" frame) line)
      (vuv-test-fail "%s: stopped at line %s, not %s" what (gethash "line" frame) line))
    (unless (and source (string= (file-name-nondirectory (gethash "path" source)) "loop.asm"))
      (vuv-test-fail "%s: the frame is not in loop.asm: %S" what source))))

(condition-case err
    (progn
      (with-current-buffer (find-file-noselect (expand-file-name "loop.asm" vuv-test-work))
        (goto-char (point-min))
        (forward-line (1- vuv-test-line-call))
        (dap-breakpoint-add))
      (vuv-test-stopped-at
       "stop at the breakpoint" vuv-test-line-call
       (lambda ()
         (dap-debug (list :type "vuv" :request "launch" :name "vuv"
                          :program (expand-file-name "loop.hex" vuv-test-work) :burn t
                          :vuv vuv-test-vuv :vuvArgs ["--virtual-emulator" "--no-hid"]))))
      (let* ((session (dap--cur-session))
             (w (gethash "result" (dap-request session "evaluate" :expression "W" :context "hover"))))
        (unless (string-prefix-p "0x05" w) (vuv-test-fail "W reads %s, not LIMIT (5)" w))
        (vuv-test-stopped-at "next over the CALL" vuv-test-line-decfsz (lambda () (dap-next session)))
        (vuv-test-stopped-at "continue" vuv-test-line-call (lambda () (dap-continue session 1)))
        (dap-disconnect session)
        (vuv-test-wait "end of the session" (lambda () (not (dap--session-running session)))))
      (princ "dap-mode end to end: passed\n")
      (kill-emacs 0))
  (error (vuv-test-fail "%s" (error-message-string err))))

;;; dap_mode_end_to_end.el ends here
