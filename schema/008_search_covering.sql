-- "Contains" filters whose values are held by many rows. Safe to load again and loaded on every start,
-- like the files before it: indexes only when missing.
--
-- The kept grams (005) find the values that match a filter; these indexes let the rows holding those
-- values be counted and sorted from index entries alone, with every column the listings' other filters
-- and sort keys read, so a value held by thousands of rows costs index ranges and no row reads (the order
-- names' index is 015's). They replace the narrower indexes on the same leading column.

SET NAMES utf8mb4 COLLATE utf8mb4_general_ci;

CREATE INDEX IF NOT EXISTS IDX_ORDER_INFO_PHONE_LISTING
  ON ORDER_INFO (PHONE, DELETED, CREATE_DATE, STATUS, CHANNEL_CODE, PLAN_COUNT, NAME);
CREATE INDEX IF NOT EXISTS IDX_ORDER_REPAY_PLAN_PHONE_LISTING
  ON ORDER_REPAY_PLAN (PHONE, ORDER_STATE, ORDER_LISTED, STATUS, DUE_DATE, CREATE_TIME, PERIOD_NO, ORDER_ID);
DROP INDEX IF EXISTS IDX_ORDER_INFO_NAME ON ORDER_INFO;
DROP INDEX IF EXISTS IDX_ORDER_REPAY_PLAN_PHONE ON ORDER_REPAY_PLAN;
