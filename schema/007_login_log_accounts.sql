-- The login log's account filter over a large log. Safe to load again and loaded on every start, like the
-- files before it: tables and indexes only when missing, triggers replaced, the backfill done once
-- (marked in SCHEMA_UPGRADE).
--
-- LOGIN_LOG_ACCOUNT keeps every distinct account of the log, byte for byte, with the number of rows that
-- hold it, by triggers in the transaction of every write to the log. A filter "account contains x" counts
-- the rows of the accounts that match it, reading the few accounts and not the log; when they hold few
-- rows, their rows are read through the log's account index, otherwise through its time index, which
-- holds the account too.

SET NAMES utf8mb4 COLLATE utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS SCHEMA_UPGRADE (
  NAME    VARCHAR(64) NOT NULL,
  DONE_AT DATETIME    NULL DEFAULT NULL,
  PRIMARY KEY (NAME)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS LOGIN_LOG_ACCOUNT (
  ACCOUNT   VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL,
  ROWS_KEPT BIGINT       NOT NULL DEFAULT 0,
  PRIMARY KEY (ACCOUNT)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE INDEX IF NOT EXISTS IDX_ADMIN_LOGIN_LOG_ACCOUNT ON ADMIN_LOGIN_LOG (ACCOUNT, CREATE_TIME, ID);
CREATE INDEX IF NOT EXISTS IDX_ADMIN_LOGIN_LOG_TIME_ACCOUNT ON ADMIN_LOGIN_LOG (CREATE_TIME, ID, ACCOUNT);
-- The time index without the account; the one above replaces it.
DROP INDEX IF EXISTS IDX_ADMIN_LOGIN_LOG_TIME ON ADMIN_LOGIN_LOG;

DELIMITER //

-- One more (delta 1) or one fewer (-1) row holds the account a; an account no row holds is removed.
CREATE OR REPLACE PROCEDURE VEMO_LOGIN_LOG_ACCOUNT(a VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin,
                                                   delta INT)
  MODIFIES SQL DATA
BEGIN
  IF a IS NOT NULL THEN
    INSERT INTO LOGIN_LOG_ACCOUNT (ACCOUNT, ROWS_KEPT) VALUES (a, delta)
      ON DUPLICATE KEY UPDATE ROWS_KEPT = ROWS_KEPT + delta;
    DELETE FROM LOGIN_LOG_ACCOUNT WHERE ACCOUNT = a AND ROWS_KEPT <= 0;
  END IF;
END //

-- @vemo_login_accounts_off is set only by the one-time backfill below, which counts everything itself.
CREATE OR REPLACE TRIGGER TRG_ADMIN_LOGIN_LOG_ACCOUNT_AI AFTER INSERT ON ADMIN_LOGIN_LOG FOR EACH ROW
BEGIN
  IF @vemo_login_accounts_off IS NULL THEN
    CALL VEMO_LOGIN_LOG_ACCOUNT(NEW.ACCOUNT, 1);
  END IF;
END //

-- An account moves when its bytes change ("a" to "A" too: accounts are kept byte for byte).
CREATE OR REPLACE TRIGGER TRG_ADMIN_LOGIN_LOG_ACCOUNT_AU AFTER UPDATE ON ADMIN_LOGIN_LOG FOR EACH ROW
BEGIN
  IF @vemo_login_accounts_off IS NULL AND NOT (BINARY OLD.ACCOUNT <=> BINARY NEW.ACCOUNT) THEN
    CALL VEMO_LOGIN_LOG_ACCOUNT(OLD.ACCOUNT, -1);
    CALL VEMO_LOGIN_LOG_ACCOUNT(NEW.ACCOUNT, 1);
  END IF;
END //

CREATE OR REPLACE TRIGGER TRG_ADMIN_LOGIN_LOG_ACCOUNT_AD AFTER DELETE ON ADMIN_LOGIN_LOG FOR EACH ROW
BEGIN
  IF @vemo_login_accounts_off IS NULL THEN
    CALL VEMO_LOGIN_LOG_ACCOUNT(OLD.ACCOUNT, -1);
  END IF;
END //

DELIMITER ;

-- One-time backfill, in one transaction whose locking reads wait for writers still open and hold back
-- new ones until it commits (as in 004). The triggers above already run; what they wrote before is
-- replaced.
START TRANSACTION;
SELECT COUNT(*) INTO @vemo_login_accounts_done FROM SCHEMA_UPGRADE WHERE NAME = 'login-log-accounts' FOR UPDATE;
SET @vemo_login_accounts_off = IF(@vemo_login_accounts_done = 0, 1, NULL);
DELETE FROM LOGIN_LOG_ACCOUNT WHERE @vemo_login_accounts_done = 0;
INSERT INTO LOGIN_LOG_ACCOUNT (ACCOUNT, ROWS_KEPT)
  SELECT ACCOUNT COLLATE utf8mb4_nopad_bin, COUNT(*) FROM ADMIN_LOGIN_LOG
  WHERE ACCOUNT IS NOT NULL AND @vemo_login_accounts_done = 0 GROUP BY 1;
INSERT IGNORE INTO SCHEMA_UPGRADE (NAME, DONE_AT) VALUES ('login-log-accounts', NOW());
SET @vemo_login_accounts_off = NULL;
COMMIT;
